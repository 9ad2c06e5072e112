/*
 * Wine's own cost, for comparison with the Windows launcher under Wine: an empty program. Given
 * "--peak", it prints its peak working set in KiB first.
 */
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--peak") == 0) {
        PROCESS_MEMORY_COUNTERS counters;
        if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
            return 1;
        printf("%llu\n", (unsigned long long)(counters.PeakWorkingSetSize / 1024));
    }
    return 0;
}
