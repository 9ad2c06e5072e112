// The fuzz build's fatal operations return to the harness instead of ending the process: a rejection
// is a normal outcome there, and only a crash, a hang or a failed check is a finding.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// Set by the harness with setjmp right before it calls the code under test.
extern jmp_buf fatalReturn;
extern bool fatalReturnArmed;
// The message of the last fatal operation, or nullptr: which rejection it was.
extern const char* lastFatalMessage;

// A failed check of a harness: a finding, with the condition in the report.
#define REQUIRE(condition)                                                                                   \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)
