// A simulated Vorn2 hand (slave 1) on a pseudo-terminal for the demo: prints
// "pty <path>" once it serves the line, then runs until SIGINT or SIGTERM.
// Finger commands move the positions its motor status reports.
#include <csignal>
#include <cstdio>

#include "sim/hand_model.h"
#include "sim/motion_hand.h"
#include "sim/rtu_server.h"

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr); // the server thread inherits the mask

    torva::sim::HandModel model;
    model.add_slave(1, 10); // Vorn2Basic
    model.set_identity(1, {"QVDEMO000000001", "V2.0.9", 1, 0});
    torva::sim::MotionHand motion(model);
    torva::sim::RtuServer line(model);

    std::printf("pty %s\n", line.path().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
