/* The C host programs' one assertion: 1 (and a line on stderr) when `ok` is false. */
#ifndef TORVA_TESTS_C_CHECK_H
#define TORVA_TESTS_C_CHECK_H

#include <stdio.h>

static inline int check(int ok, const char *what) {
    if (!ok) fprintf(stderr, "FAILED: %s\n", what);
    return ok ? 0 : 1;
}

#endif
