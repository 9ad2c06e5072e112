#include "identity.h"

#include "../diagnostics/fatal.h"
#include "../platform/platform.h"
#include "environment.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char RANDOM_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends a value read back from its variable, exactly as it was stored.
void appendStored(char16_t* output, uint32_t capacity, char16_t* value) {
    wideAppend(output, capacity, value);
    // Takes over the heap copy; the caller must not use it after this.
    free(value);
}

// Stores a freshly made value and appends it.
void storeAndAppend(char16_t* output, uint32_t capacity, const char* name, const char* narrowValue) {
    char16_t value[32] = {};
    appendNarrow(value, narrowValue, sizeof value / sizeof value[0]);
    setEnvironmentEverywhere(name, value);
    wideAppend(output, capacity, value);
}

} // namespace

uint32_t mixSeed(uint64_t counter, uint64_t address, uint32_t processId) {
    uint32_t mix = static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32) ^
                   static_cast<uint32_t>(address) ^ static_cast<uint32_t>(address >> 32);
    uint32_t seed = mix ^ processId;
    // Zero would stay zero through the shifts and XORs of makeRandomValue. Counter 5, address 0
    // and process id 5 cancel to 0, for example, and give 1.
    return seed == 0 ? 1 : seed;
}

uint32_t randomSeed() {
    volatile int64_t counter = platformPerformanceCounter();
    // The stack address of the counter serves as a second source beside its value.
    uint64_t address = reinterpret_cast<uintptr_t>(&counter);
    return mixSeed(static_cast<uint64_t>(counter), address, platformProcessId());
}

// The same seed gives the same text. Eight xorshift steps supply one low byte each, 64 bits in
// all.
void makeRandomValue(uint32_t seed, char16_t out[12]) {
    uint64_t bits = 0;
    uint32_t x = seed;
    for (int i = 0; i < 8; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bits = (bits << 8) | (x & 0xFFu);
    }
    // Ten groups of six bits, then the last four bits followed by two zero bits.
    for (int group = 0; group < 10; group++)
        out[group] = static_cast<char16_t>(RANDOM_ALPHABET[(bits >> (58 - 6 * group)) & 0x3F]);
    // Four bits remain after ten groups of six; 1111 becomes 111100, index 60, which is '8'. The
    // last character is therefore one of sixteen.
    out[10] = static_cast<char16_t>(RANDOM_ALPHABET[(bits & 0xF) << 2]);
    out[11] = 0;
}

void formatTimeValue(int64_t fileTime, char out[32]) {
    snprintf(out, 32, "%lld", static_cast<long long>(fileTime));
}

void formatTimeMicrosecondsValue(int64_t fileTime, char out[32]) {
    // A FILETIME counts units of 100 ns, so dividing by ten gives microseconds, and the remainder
    // is the part within the second: 10000050 gives 1000005 and then "000005".
    snprintf(out, 32, "%06ld", static_cast<long>((fileTime / 10) % 1000000));
}

void appendProcessIdValue(char16_t* output, uint32_t capacity) {
    ParentVariable parent = readParentVariable();
    if (parent.text == nullptr) {
        char narrow[32];
        snprintf(narrow, sizeof narrow, "%ld", static_cast<long>(platformProcessId()));
        appendNarrow(output, narrow, capacity);
        return;
    }
    // A parent writes its id in digits; anything else was put there by hand.
    if (!parent.plainDigits)
        abortLauncher();
    appendStored(output, capacity, parent.text);
}

namespace {

// {TIME} and {TIME_US}: a reading of the clock of their own, made only while the variable is unset.
void appendClockValue(char16_t* output, uint32_t capacity, const char* name,
                      void (*format)(int64_t, char[32])) {
    char16_t* value = readEnvironmentNarrow(name);
    if (value != nullptr)
        return appendStored(output, capacity, value);
    char narrow[32];
    format(platformFileTime(), narrow);
    storeAndAppend(output, capacity, name, narrow);
}

} // namespace

void appendTimeValue(char16_t* output, uint32_t capacity) {
    appendClockValue(output, capacity, START_VARIABLE, formatTimeValue);
}

void appendTimeMicrosecondsValue(char16_t* output, uint32_t capacity) {
    appendClockValue(output, capacity, TIME_US_VARIABLE, formatTimeMicrosecondsValue);
}

void appendRandomValue(char16_t* output, uint32_t capacity) {
    char16_t* value = readEnvironmentNarrow(RANDOM_VARIABLE);
    if (value != nullptr)
        return appendStored(output, capacity, value);
    char16_t made[12];
    makeRandomValue(randomSeed(), made);
    // Once stored, a second {RANDOM} in the same spec yields the same text.
    setEnvironmentEverywhere(RANDOM_VARIABLE, made);
    wideAppend(output, capacity, made);
}
