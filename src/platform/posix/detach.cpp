#include "posix.h"

#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Nothing of the process it came from stays open: a pipe the user's shell reads to its end would
// otherwise wait for this process too.
void leaveEverythingBehind() {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int descriptor = 3; descriptor < 65536; descriptor++)
            close(descriptor);
    sigset_t none;
    sigemptyset(&none);
    for (int signal = 1; signal < NSIG; signal++)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

PlatformError platformDetach(const char16_t*, bool* detached) {
    pid_t first = fork();
    if (first < 0)
        return errno;
    if (first > 0) {
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        *detached = false;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return 0;
        return WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status)) : EAGAIN;
    }
    // The first child: a session of its own, then the process that goes on, which nobody waits for.
    if (setsid() < 0)
        _exit(errno);
    pid_t second = fork();
    if (second < 0)
        _exit(errno);
    if (second > 0)
        _exit(0);
    leaveEverythingBehind();
    *detached = true;
    return 0;
}

// The removal goes on in the forked process itself: nothing is ever handed over.
bool platformHandedOverFolder(char16_t*, uint32_t) {
    return false;
}
