/*
 * Provides one macro that fuzz targets use to state a property, reporting the file, line and
 * failed expression text on stderr before stopping the process.
 */
#pragma once
// A failed property aborts with the expression, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

// The do/while (0) wrapper makes the check a single statement, so it nests safely under an
// unbraced if, as in `if (bytes.empty()) FUZZ_CHECK(out.empty());`; cond is evaluated exactly
// once.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
