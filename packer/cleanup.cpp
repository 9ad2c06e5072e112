/*
 * Records temporary files and folders in a fixed table and deletes them on request or on a signal.
 * Paths are stored as absolute text. Keeping one blanks its slot, which both removal loops skip.
 */
#include "cleanup.h"

#include "error.h"

#include <csignal>
#include <cstring>
#include <limits.h>
#include <unistd.h>

namespace {

// Fixed storage: the signal handler may only use what needs no allocation.
constexpr int MAX_PATHS = 32;
char paths[MAX_PATHS][PATH_MAX];
volatile sig_atomic_t pathCount = 0;

void removeRegistered() {
    // Newest first: rmdir needs an empty folder, so files registered after their folder must go
    // before it.
    for (int i = pathCount - 1; i >= 0; i--) {
        if (paths[i][0] == 0)
            continue;
        if (unlink(paths[i]) != 0)
            rmdir(paths[i]);
    }
}

void onSignal(int signal) {
    removeRegistered();
    // The raised signal stays blocked until this handler returns, then ends the process by its
    // default action.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

void removeLater(const std::filesystem::path& path) {
    std::string text = std::filesystem::absolute(path).string();
    if (pathCount == MAX_PATHS || text.size() >= PATH_MAX)
        throw PackError("internal error: too many temporary files");
    std::memcpy(paths[pathCount], text.c_str(), text.size() + 1);
    // Counted only after the copy, since a signal may walk the table at any moment.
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
    std::string text = std::filesystem::absolute(path).string();
    for (int i = 0; i < pathCount; i++)
        if (text == paths[i])
            paths[i][0] = 0;
}

void removeOnSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}
