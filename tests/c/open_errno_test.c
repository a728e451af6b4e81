/* A failed modbus_open or protobuf_open leaves errno set to why, whatever the
 * library logged or released after the failing system call: a missing port,
 * a port another program or handler holds (its lock, or the terminal held
 * exclusively), one the user may not open, a file that is no serial port,
 * and refused arguments. Logging runs at Trace, so every line the open
 * writes is written. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qv_torva_sdk.h"

enum { MODBUS, PROTOBUF };

/* Opens `port` the one way or the other with errno set to a value no open
 * uses; 0 when the open failed with `expected` in errno. */
static int open_fails_with(int way, const char *port, uint32_t rate, int expected, const char *what) {
    char line[256];
    DeviceHandler *h;
    int err;
    errno = 12345;
    h = way == MODBUS ? modbus_open(port, rate) : protobuf_open(port, 10, rate);
    err = errno;
    if (h != NULL) {
        if (way == MODBUS) modbus_close(h);
        else protobuf_close(h);
    }
    snprintf(line, sizeof line, "%s %s: NULL with errno %s (got %s, errno %d %s)",
             way == MODBUS ? "modbus_open" : "protobuf_open", what, strerrorname_np(expected),
             h == NULL ? "NULL" : "a handler", err, strerrorname_np(err) ? strerrorname_np(err) : "?");
    return check(h == NULL && err == expected, line);
}

static int both_fail_with(const char *port, int expected, const char *what) {
    return open_fails_with(MODBUS, port, 115200, expected, what) +
           open_fails_with(PROTOBUF, port, 115200, expected, what);
}

/* A pseudo-terminal: its slave side stands for a serial port. */
struct pty {
    int master;
    char path[64];
};

static int open_pty(struct pty *p) {
    p->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) return -1;
    snprintf(p->path, sizeof p->path, "%s", ptsname(p->master));
    return 0;
}

/* What a user who is not root meets: a port without permission (EACCES)
 * and a terminal another program holds in exclusive mode (EBUSY), which
 * root may open all the same. The ports are made by root before the switch
 * when the test runs as root. */
static int other_user_cases(const char *forbidden, const char *exclusive) {
    return both_fail_with(forbidden, EACCES, "on a port the user may not open") +
           both_fail_with(exclusive, EBUSY, "on a terminal held in exclusive mode");
}

/* Runs other_user_cases as the user "nobody" in a child process (made before
 * this process has used the library), or here when not root. -1: skipped. */
static int run_other_user_cases(void) {
    struct pty forbidden, exclusive;
    int slave, failures, status;
    pid_t child;
    if (open_pty(&forbidden) != 0 || open_pty(&exclusive) != 0) return check(0, "pseudo-terminals");
    /* Mode 0600 forbids everyone but the owner (root, or this user when not
     * root: then take away the owner's rights too). */
    if (chmod(forbidden.path, geteuid() == 0 ? 0600 : 0) != 0) return check(0, "chmod of a pseudo-terminal");
    slave = open(exclusive.path, O_RDWR | O_NOCTTY);
    if (slave < 0 || chmod(exclusive.path, 0666) != 0 || ioctl(slave, TIOCEXCL) != 0)
        return check(0, "a terminal in exclusive mode");
    if (geteuid() != 0) {
        failures = other_user_cases(forbidden.path, exclusive.path);
    } else {
        const struct passwd *nobody = getpwnam("nobody");
        if (nobody == NULL) {
            fprintf(stderr, "note: no user \"nobody\": the EACCES and EBUSY cases are skipped\n");
            failures = -1;
        } else if ((child = fork()) == 0) {
            if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(77);
            _exit(other_user_cases(forbidden.path, exclusive.path) == 0 ? 0 : 1);
        } else if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            failures = check(0, "the child that runs as nobody ended normally");
        } else if (WEXITSTATUS(status) == 77) {
            fprintf(stderr, "note: cannot become \"nobody\": the EACCES and EBUSY cases are skipped\n");
            failures = -1;
        } else {
            failures = check(WEXITSTATUS(status) == 0, "the cases run as nobody passed");
        }
    }
    close(slave);
    close(forbidden.master);
    close(exclusive.master);
    return failures;
}

int main(void) {
    int failures = 0;
    struct pty line;
    int held;
    DeviceHandler *first;

    const int other_user = run_other_user_cases(); /* first: it may fork */
    if (other_user > 0) failures += other_user;

    init_logging(LOG_LEVEL_TRACE);

    failures += both_fail_with("/dev/torva-no-such-port", ENOENT, "on a missing port");
    failures += both_fail_with("/dev/null", ENOTTY, "on a file that is no serial port");

    if (open_pty(&line) != 0) return check(0, "a pseudo-terminal");
    /* Another program holds the port: its lock, as this library takes it. */
    held = open(line.path, O_RDWR | O_NOCTTY);
    if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) return check(0, "the other program's lock");
    failures += both_fail_with(line.path, EWOULDBLOCK, "on a port another program holds");
    close(held);
    /* A handler of this process holds it. */
    first = modbus_open(line.path, 115200);
    failures += check(first != NULL, "the port opens once the other program let it go");
    failures += both_fail_with(line.path, EWOULDBLOCK, "on a port another handler holds");
    modbus_close(first);

    failures += open_fails_with(MODBUS, NULL, 115200, EINVAL, "with a NULL port name");
    failures += open_fails_with(PROTOBUF, NULL, 115200, EINVAL, "with a NULL port name");
    failures += open_fails_with(MODBUS, line.path, 0, EINVAL, "at rate 0");
    errno = 12345;
    failures += check(protobuf_open(line.path, 248, 115200) == NULL && errno == EINVAL,
                      "protobuf_open of slave 248: NULL with errno EINVAL");
    close(line.master);

    if (other_user < 0) printf("open_errno: passed without the EACCES and EBUSY cases\n");
    return failures == 0 ? 0 : 1;
}
