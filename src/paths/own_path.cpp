#include "own_path.h"

#include "../diagnostics/fatal.h"
#include "../format/limits.h"
#include "../platform/platform.h"
#include "text.h"

#include <cstdlib>

namespace {

bool startsWith(const char16_t* text, const char16_t* prefix) {
    while (*prefix != 0)
        if (*text++ != *prefix++)
            return false;
    return true;
}

// Copies front to back, which suits the overlap, and includes index length so that the terminating
// NUL moves too.
void removeLeadingUnits(char16_t* text, uint32_t count) {
    uint32_t length = wideLength(text);
    for (uint32_t i = count; i <= length; i++)
        text[i - count] = text[i];
}

} // namespace

void resolveFinalPath(char16_t* path, uint32_t capacity) {
    if (wideLength(path) >= capacity || capacity > OWN_PATH_CAPACITY)
        abortLauncher();
    char16_t resolved[OWN_PATH_CAPACITY];
    uint32_t length = 0;
    PlatformError error = platformFinalPath(path, resolved, capacity, &length);
    if (error == ERROR_DOES_NOT_FIT)
        abortLauncher();
    if (error == 0 && length > 0)
        wideCopy(path, capacity, resolved);
    if (startsWith(path, u"\\\\?\\") && path[4] != 0 && path[5] == u':') {
        removeLeadingUnits(path, 4);
    } else if (startsWith(path, u"\\\\?\\UNC\\")) {
        // \\?\UNC\server\share becomes \\server\share.
        removeLeadingUnits(path, 6);
        path[0] = u'\\';
    }
}

void resolveProcessPath(char16_t* path, uint32_t capacity) {
    if (!platformReportsFinalProcessPaths())
        resolveFinalPath(path, capacity);
}

void shortenPath(char16_t* path, uint32_t capacity) {
    char16_t* lastComponent = nullptr;
    int32_t last = wideFindLast(path, PATH_SEPARATOR);
    if (last >= 0) {
        lastComponent = wideDuplicate(path + last + 1);
        if (lastComponent == nullptr)
            abortLauncher();
        path[last] = 0;
    }
    // No short form (POSIX has none, or the system cannot tell) leaves the path as it is.
    uint32_t needed = 0;
    if (platformShortPath(path, nullptr, 0, &needed) != ERROR_DOES_NOT_FIT)
        needed = 0;
    if (needed == 0 && lastComponent == nullptr)
        return;
    if (needed != 0) {
        char16_t* shortPath =
            static_cast<char16_t*>(malloc((static_cast<size_t>(needed) + 1) * sizeof(char16_t)));
        if (shortPath == nullptr)
            abortLauncher();
        shortPath[0] = 0;
        // The answer may not grow between the two calls; a folder gone by the second keeps its long
        // form.
        uint32_t length = 0;
        PlatformError error = platformShortPath(path, shortPath, needed, &length);
        if (error == ERROR_DOES_NOT_FIT)
            abortLauncher();
        if (error == 0)
            wideCopy(path, capacity, shortPath);
        free(shortPath);
    }
    if (lastComponent != nullptr) {
        const char16_t separator[2] = {PATH_SEPARATOR, 0};
        wideAppend(path, capacity, separator);
        wideAppend(path, capacity, lastComponent);
        free(lastComponent);
    }
}

void readOwnPath(OwnPath* own) {
    *own = {};
    PlatformError error = platformOwnExecutablePath(own->reported, OWN_PATH_CAPACITY, &own->reportedLength);
    if (error != 0 && error != ERROR_DOES_NOT_FIT) {
        own->reported[0] = 0;
        own->reportedLength = 0;
        own->readError = error;
        return;
    }
    if (own->reportedLength >= OWN_PATH_CAPACITY) {
        own->resolvedLength = OWN_PATH_CAPACITY;
    } else {
        wideCopy(own->shortened, OWN_PATH_CAPACITY, own->reported);
        shortenPath(own->shortened, OWN_PATH_CAPACITY);
    }
    wideCopy(own->normalized, OWN_PATH_CAPACITY, own->reported);
    resolveProcessPath(own->normalized, OWN_PATH_CAPACITY);
    if (own->resolvedLength == 0)
        own->resolvedLength = wideLength(own->normalized);
    shortenPath(own->normalized, OWN_PATH_CAPACITY);
}
