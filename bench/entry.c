/*
 * The benchmark's main library: it returns 0 at once, so a run measures the launcher alone.
 *
 * When BRALIX_BENCH_MEMORY names a file, it first appends one line there: the peak resident memory,
 * in KiB, of this child as it enters the application, and that of its parent (the launcher instance
 * named by BRALIX_ONEFILE_PARENT), whose extraction is over by now. Timed runs leave the variable
 * unset.
 */
#include <bralix/onefile_entry.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

static long long peakKib(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(process, &counters, sizeof counters))
        return -1;
    return (long long)(counters.PeakWorkingSetSize / 1024);
}

static long long parentPeakKib(void) {
    const char* id = getenv("BRALIX_ONEFILE_PARENT");
    if (id == NULL)
        return -1;
    HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, strtoul(id, NULL, 10));
    if (parent == NULL)
        return -1;
    long long kib = peakKib(parent);
    CloseHandle(parent);
    return kib;
}

static long long selfPeakKib(void) {
    return peakKib(GetCurrentProcess());
}
#else
#include <string.h>

// The VmHWM line of /proc/<which>/status: the process's peak resident set.
static long long statusPeakKib(const char* which) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/status", which);
    FILE* status = fopen(path, "r");
    if (status == NULL)
        return -1;
    char line[256];
    long long kib = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtoll(line + 6, NULL, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

static long long parentPeakKib(void) {
    const char* id = getenv("BRALIX_ONEFILE_PARENT");
    return id == NULL ? -1 : statusPeakKib(id);
}

static long long selfPeakKib(void) {
    return statusPeakKib("self");
}
#endif

int bralix_onefile_entry(int argc, const BRALIX_CHAR* const* argv, const BRALIX_CHAR* self_path) {
    (void)argc;
    (void)argv;
    (void)self_path;
    const char* report = getenv("BRALIX_BENCH_MEMORY");
    if (report != NULL && report[0] != 0) {
        // Taken before anything else, so the figure is the launcher's, not this library's.
        long long child = selfPeakKib();
        long long parent = parentPeakKib();
        FILE* out = fopen(report, "a");
        if (out != NULL) {
            fprintf(out, "%lld %lld\n", child, parent);
            fclose(out);
        }
    }
    return 0;
}
