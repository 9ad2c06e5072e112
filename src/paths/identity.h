// The run-time identity values {PID}, {TIME}, {TIME_US} and {RANDOM}, kept in the environment so
// that a child computes its parent's folder.
#pragma once

#include <cstdint>

uint32_t randomSeed();
// The seed from its sources: both halves of the counter and of the address, the process id; never 0.
uint32_t mixSeed(uint64_t counter, uint64_t address, uint32_t processId);
// Eleven characters of the base64url alphabet and a NUL into out.
void makeRandomValue(uint32_t seed, char16_t out[12]);
// Appends the value of one identity placeholder to the output (making and storing it when its
// variable is unset). A value that does not fit ends the process.
void appendProcessIdValue(char16_t* output, uint32_t capacity);
void appendTimeValue(char16_t* output, uint32_t capacity);
void appendTimeMicrosecondsValue(char16_t* output, uint32_t capacity);
void appendRandomValue(char16_t* output, uint32_t capacity);
// Formatting of the made values, for tests: "%lld" and "%06ld" of a FILETIME count.
void formatTimeValue(int64_t fileTime, char out[32]);
void formatTimeMicrosecondsValue(int64_t fileTime, char out[32]);
