/*
 * One more process start in front of a program: starts it, waits, and ends as it ended. The tiny
 * application's limit under a design of two process starts: the plain program run through this.
 * Usage: spawn PROGRAM [ARGUMENT...]
 */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    pid_t child;
    int error = posix_spawn(&child, argv[1], NULL, NULL, argv + 1, environ);
    if (error != 0) {
        fprintf(stderr, "spawn: cannot start %s (%d)\n", argv[1], error);
        return 2;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
