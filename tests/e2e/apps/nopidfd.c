/* Runs a program as on a kernel without pidfd: a seccomp filter, inherited by everything the program
   starts, refuses the pidfd calls.

       nopidfd MODE PROGRAM [ARGUMENT...]

   MODE enosys: pidfd_open and pidfd_send_signal fail with ENOSYS (a kernel before 5.3);
        eperm:  they fail with EPERM (a container's filter that does not know them);
        nowaitid: waitid on a pidfd (P_PIDFD) fails with EINVAL (Linux 5.3). */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture known for this machine"
#endif

/* The kernel's P_PIDFD; older C libraries do not name it. */
#define ID_TYPE_PIDFD 3

/* A call made in another architecture's convention could pass the filter unseen: it ends the process. */
#define CHECK_ARCH                                                                                           \
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),                                 \
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),                                                 \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),                                                 \
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))

int main(int argc, char** argv) {
    int enosys = argc >= 3 && strcmp(argv[1], "enosys") == 0;
    int eperm = argc >= 3 && strcmp(argv[1], "eperm") == 0;
    int nowaitid = argc >= 3 && strcmp(argv[1], "nowaitid") == 0;
    if (!enosys && !eperm && !nowaitid) {
        fprintf(stderr, "usage: nopidfd enosys|eperm|nowaitid PROGRAM [ARGUMENT...]\n");
        return 125;
    }
    struct sock_filter refusePidfd[] = {
        CHECK_ARCH,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_open, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (enosys ? ENOSYS : EPERM)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    /* The first argument's low word (little-endian) is the id type. */
    struct sock_filter refuseWaitid[] = {
        CHECK_ARCH,
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_waitid, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ID_TYPE_PIDFD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program;
    program.filter = nowaitid ? refuseWaitid : refusePidfd;
    program.len = (unsigned short)(nowaitid ? sizeof refuseWaitid / sizeof refuseWaitid[0]
                                            : sizeof refusePidfd / sizeof refusePidfd[0]);
    /* Without it an unprivileged process may not install a filter. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("nopidfd: installing the filter");
        return 126;
    }
    execv(argv[2], argv + 2);
    perror("nopidfd: exec");
    return 127;
}
