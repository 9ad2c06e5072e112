#include "cleanup.h"

#include "error.h"

#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using Unit = std::filesystem::path::value_type;

// Fixed storage: the signal handler may only use what needs no allocation.
constexpr int MAX_PATHS = 32;
constexpr size_t PATH_UNITS = 4096;
Unit paths[MAX_PATHS][PATH_UNITS];
volatile sig_atomic_t pathCount = 0;

void removeRegistered() {
    for (int i = pathCount - 1; i >= 0; i--) {
        if (paths[i][0] == 0)
            continue;
#ifdef _WIN32
        if (!DeleteFileW(paths[i]))
            RemoveDirectoryW(paths[i]);
#else
        if (unlink(paths[i]) != 0)
            rmdir(paths[i]);
#endif
    }
}

#ifdef _WIN32
// Ctrl+C, Ctrl+Break, a closed console: runs on a thread of its own while the packer's work goes on.
BOOL WINAPI onConsoleEvent(DWORD) {
    removeRegistered();
    return FALSE; // and the default handling ends the process
}
#else
void onSignal(int signal) {
    removeRegistered();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
#endif

} // namespace

void removeLater(const std::filesystem::path& path) {
    std::filesystem::path::string_type text = std::filesystem::absolute(path).native();
    if (pathCount == MAX_PATHS || text.size() >= PATH_UNITS)
        throw PackError("internal error: too many temporary files");
    std::memcpy(paths[pathCount], text.c_str(), (text.size() + 1) * sizeof(Unit));
    pathCount = pathCount + 1;
}

void removeAll() {
    // Outside a signal handler a folder goes with whatever a tool left in it.
    std::error_code error;
    for (int i = pathCount - 1; i >= 0; i--)
        if (paths[i][0] != 0)
            std::filesystem::remove_all(paths[i], error);
    pathCount = 0;
}

void keep(const std::filesystem::path& path) {
    std::filesystem::path::string_type text = std::filesystem::absolute(path).native();
    for (int i = 0; i < pathCount; i++)
        if (text == paths[i])
            paths[i][0] = 0;
}

void removeOnSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
#endif
}
