// Invariant checks for the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant names itself before the fuzzer records the input.
#define Check(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
