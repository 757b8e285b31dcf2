// SPDX-License-Identifier: GPL-3.0-or-later
#include "sandbox.h"

#include "workerprotocol.h"

#include <seccomp.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>

namespace imaging::worker {

namespace {

struct FilterReleaser {
    void operator()(void *filter) const { seccomp_release(static_cast<scmp_filter_ctx>(filter)); }
};

bool allow(scmp_filter_ctx filter, int call)
{
    return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

bool allowOnDescriptor(scmp_filter_ctx filter, int call, int fd)
{
    return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, unsigned(fd)))
        == 0;
}

bool answer(scmp_filter_ctx filter, int call, int errorNumber)
{
    return seccomp_rule_add(filter, SCMP_ACT_ERRNO(unsigned(errorNumber)), call, 0) == 0;
}

bool buildFilter(scmp_filter_ctx filter)
{
    // Computing, memory, threads and time.
    for (const int call : {
             SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv),
             SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(close), SCMP_SYS(dup),
             SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap),
             SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
             SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
             SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(getpid),
             SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getrandom),
             SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep),
             SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(getrusage),
             SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigaction),
             SCMP_SYS(sigaltstack), SCMP_SYS(pause), SCMP_SYS(restart_syscall),
             SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(prlimit64),
             SCMP_SYS(membarrier), SCMP_SYS(sysinfo), SCMP_SYS(uname), SCMP_SYS(getuid),
             SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid),
         })
        if (!allow(filter, call))
            return false;

    // No new executable memory (see endOnAttack).
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                             SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0))
            != 0)
            return false;

    // fstat on a descriptor is fstatat with an empty name; a name is refused below.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH))
        != 0)
        return false;

    // Threads, as libgomp and the standard library start them; no other kind of clone,
    // so no fork, vfork or new process. clone3 hides its flags from the filter, so it
    // is answered "not there" and glibc falls back to clone.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD))
        != 0
        || !answer(filter, SCMP_SYS(clone3), ENOSYS))
        return false;

    // Signals to itself only (raise, abort).
    const pid_t self = getpid();
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                         SCMP_A0(SCMP_CMP_EQ, unsigned(self)))
        != 0
        || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1,
                            SCMP_A0(SCMP_CMP_EQ, unsigned(self)))
            != 0)
        return false;

    // Writing: the output (and the duplicates the encoders make of it) and the
    // channel, nothing else. The worker can make no new descriptor but duplicates.
    for (const int call : {SCMP_SYS(write), SCMP_SYS(pwrite64), SCMP_SYS(writev),
                           SCMP_SYS(pwritev), SCMP_SYS(ftruncate), SCMP_SYS(fsync),
                           SCMP_SYS(fdatasync)}) {
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                             SCMP_A0(SCMP_CMP_GE, unsigned(protocol::outputFd)))
                != 0
            || seccomp_rule_add(filter, SCMP_ACT_ERRNO(EBADF), call, 1,
                                SCMP_A0(SCMP_CMP_LT, unsigned(protocol::outputFd)))
                != 0)
            return false;
    }
    for (const int call : {SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom),
                           SCMP_SYS(recvmsg)})
        if (!allowOnDescriptor(filter, call, protocol::channelFd))
            return false;
    // The job's descriptors go to their fixed places.
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(dup3), 1,
                         SCMP_A1(SCMP_CMP_GE, unsigned(protocol::inputFd)))
        != 0
        || seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(dup2), 1,
                            SCMP_A1(SCMP_CMP_GE, unsigned(protocol::inputFd)))
            != 0)
        return false;
    // fcntl for descriptor flags and duplicates, as stdio and libtiff use them.
    for (const unsigned command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                             SCMP_A1(SCMP_CMP_EQ, command))
            != 0)
            return false;

    // Files by name and terminal queries get a plain refusal, so that a library that
    // tries them goes on without: Exiv2 looks for a configuration file beside the
    // program and in the working folder.
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2),
                           SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                           SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(readlink),
                           SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(statfs),
                           SCMP_SYS(fstatfs)})
        if (!answer(filter, call, EACCES))
            return false;
    if (!answer(filter, SCMP_SYS(statx), ENOSYS))
        return false;
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(newfstatat), 1,
                         SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, 0))
        != 0)
        return false;
    return answer(filter, SCMP_SYS(ioctl), ENOTTY);
}

// Starting programs or processes, reaching other processes, the network or the kernel's
// more exotic interfaces: no decoder does any of this.
bool endOnAttack(scmp_filter_ctx filter)
{
    for (const int call : {
             SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork),
             SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind),
             SCMP_SYS(listen), SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(ptrace),
             SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(tkill),
             SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo), SCMP_SYS(pidfd_open),
             SCMP_SYS(pidfd_getfd), SCMP_SYS(pidfd_send_signal), SCMP_SYS(setsid),
             SCMP_SYS(setpgid), SCMP_SYS(mount), SCMP_SYS(umount2), SCMP_SYS(unshare),
             SCMP_SYS(setns), SCMP_SYS(chroot), SCMP_SYS(pivot_root), SCMP_SYS(bpf),
             SCMP_SYS(perf_event_open), SCMP_SYS(userfaultfd), SCMP_SYS(io_uring_setup),
             SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(personality),
             SCMP_SYS(memfd_create), SCMP_SYS(open_by_handle_at), SCMP_SYS(name_to_handle_at),
             SCMP_SYS(prctl), SCMP_SYS(seccomp), SCMP_SYS(kcmp), SCMP_SYS(init_module),
             SCMP_SYS(finit_module), SCMP_SYS(kexec_load), SCMP_SYS(reboot),
         })
        if (seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0) != 0)
            return false;
    const pid_t self = getpid();
    return seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0))
        == 0
        && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(kill), 1,
                            SCMP_A0(SCMP_CMP_NE, unsigned(self)))
        == 0
        && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(tgkill), 1,
                            SCMP_A0(SCMP_CMP_NE, unsigned(self)))
        == 0
        // Executable memory, once the libraries are loaded, is what injected code needs.
        && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(mmap), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
        == 0
        && seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, SCMP_SYS(mprotect), 1,
                            SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC))
        == 0;
}

// Each namespace on its own: a kernel may allow some and not others.
void leaveSharedNamespaces()
{
    if (unshare(CLONE_NEWUSER) != 0)
        return;
    unshare(CLONE_NEWNET);
    unshare(CLONE_NEWIPC);
    unshare(CLONE_NEWNS);
}

} // namespace

bool enterSandbox()
{
    const pid_t parent = getppid();
    leaveSharedNamespaces();
    // Entering a user namespace clears both; they must hold from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    if (getppid() != parent)
        return false;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;

    // Anything not named is refused: a library that asks the system for something
    // harmless it has no need of goes on without it, where ending the worker would fail
    // a good file. What an attack needs ends the worker on the spot.
    const std::unique_ptr<void, FilterReleaser> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
    if (!filter)
        return false;
    auto *context = static_cast<scmp_filter_ctx>(filter.get());
    return buildFilter(context) && endOnAttack(context) && seccomp_load(context) == 0;
}

} // namespace imaging::worker
