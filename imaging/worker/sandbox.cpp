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
#include <sys/syscall.h>
#include <ucontext.h>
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

// Computing, memory, threads and time.
bool allowComputing(scmp_filter_ctx filter)
{
    for (const int call : {
             SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(readv), SCMP_SYS(preadv),
             SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(close), SCMP_SYS(dup),
             SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap),
             SCMP_SYS(madvise), SCMP_SYS(futex), SCMP_SYS(set_robust_list),
             SCMP_SYS(get_robust_list), SCMP_SYS(rseq), SCMP_SYS(set_tid_address),
             SCMP_SYS(sched_yield), SCMP_SYS(getpid),
             SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getrandom),
             SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep),
             SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(getrusage),
             SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigaction),
             SCMP_SYS(sigaltstack), SCMP_SYS(pause), SCMP_SYS(restart_syscall),
             SCMP_SYS(exit), SCMP_SYS(exit_group),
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

    // Threads, as libgomp and the standard library start them; no other kind of clone,
    // so no fork, vfork or new process. clone3 hides its flags from the filter, so it
    // is answered "not there" and glibc falls back to clone.
    return seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                            SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD))
        == 0
        && answer(filter, SCMP_SYS(clone3), ENOSYS);
}

// Calls that name a process, on none but the worker itself: pid 0 or the pid the worker
// has in its own pid namespace, which is what the kernel compares the argument with.
// Others fall to the default refusal, so a library asking after a thread goes on.
bool allowOnItselfOnly(scmp_filter_ctx filter, pid_t self)
{
    for (const int call : {SCMP_SYS(prlimit64), SCMP_SYS(sched_getaffinity)})
        for (const pid_t pid : {pid_t(0), self})
            if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                                 SCMP_A0(SCMP_CMP_EQ, unsigned(pid)))
                != 0)
                return false;
    // Signals to itself only (raise, abort).
    for (const int call : {SCMP_SYS(tgkill), SCMP_SYS(kill)})
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, unsigned(self)))
            != 0)
            return false;
    return true;
}

// Writing: the output (and the duplicates the encoders make of it) and the channel,
// nothing else. The worker can make no new descriptor but duplicates.
bool allowOwnDescriptors(scmp_filter_ctx filter)
{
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
    for (const int call : {SCMP_SYS(dup3), SCMP_SYS(dup2)})
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                             SCMP_A1(SCMP_CMP_GE, unsigned(protocol::inputFd)))
            != 0)
            return false;
    // fcntl for descriptor flags and duplicates, as stdio and libtiff use them.
    for (const unsigned command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD_CLOEXEC})
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                             SCMP_A1(SCMP_CMP_EQ, command))
            != 0)
            return false;
    return true;
}

// Files by name and terminal queries get a plain refusal, so that a library that tries
// them goes on without: Exiv2 looks for a configuration file beside the program and in
// the working folder. glibc's fstat is newfstatat(fd, "", AT_EMPTY_PATH), whose name
// the filter cannot read: every newfstatat goes to answerStatOfDescriptor.
bool refuseNames(scmp_filter_ctx filter)
{
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2),
                           SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
                           SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(readlink),
                           SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(statfs),
                           SCMP_SYS(fstatfs)})
        if (!answer(filter, call, EACCES))
            return false;
    return answer(filter, SCMP_SYS(statx), ENOSYS)
        && seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0) == 0
        && answer(filter, SCMP_SYS(ioctl), ENOTTY);
}

bool buildFilter(scmp_filter_ctx filter)
{
    return allowComputing(filter) && allowOnItselfOnly(filter, getpid())
        && allowOwnDescriptors(filter) && refuseNames(filter);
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

struct StatCall {
    long descriptor, name, buffer, flags;
};

#if defined(__x86_64__)
StatCall trappedCall(const ucontext_t &context)
{
    const greg_t *r = context.uc_mcontext.gregs;
    return {r[REG_RDI], r[REG_RSI], r[REG_RDX], r[REG_R10]};
}
void answerTrappedCall(ucontext_t &context, long result)
{
    context.uc_mcontext.gregs[REG_RAX] = result;
}
#elif defined(__aarch64__)
StatCall trappedCall(const ucontext_t &context)
{
    const auto *r = context.uc_mcontext.regs;
    return {long(r[0]), long(r[1]), long(r[2]), long(r[3])};
}
void answerTrappedCall(ucontext_t &context, long result)
{
    context.uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
}
#else
#error "The worker's stat of a descriptor needs the system call registers of this machine"
#endif

// Runs in the thread whose newfstatat the filter trapped. A stat of the descriptor itself
// is answered with fstat, which takes no name; a call with any name is refused as open()
// is, and the kernel never looks the name up.
void answerStatOfDescriptor(int, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    auto &registers = *static_cast<ucontext_t *>(context);
    long result = -ENOSYS;
    if (info->si_syscall == SYS_newfstatat) {
        const StatCall call = trappedCall(registers);
        const char *name = reinterpret_cast<const char *>(call.name);
        result = -EACCES;
        if ((call.flags & AT_EMPTY_PATH) && name && name[0] == '\0') {
            result = syscall(SYS_fstat, call.descriptor, call.buffer);
            if (result < 0)
                result = -errno;
        }
    }
    answerTrappedCall(registers, result);
    errno = savedErrno;
}

bool answerStatsOfDescriptors()
{
    struct sigaction action {};
    action.sa_sigaction = answerStatOfDescriptor;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSYS, &action, nullptr) == 0;
}

// The standard streams may be the user's terminal, which the worker could read from;
// they become /dev/null, and nothing the parent left open but the channel stays.
void leaveInheritedDescriptors()
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        if (null < 0 || (null != fd && dup2(null, fd) != fd))
            close(fd);
    if (null > 2)
        close(null);
    close_range(protocol::channelFd + 1, ~0U, 0);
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
    leaveInheritedDescriptors();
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
    return answerStatsOfDescriptors() && buildFilter(context) && endOnAttack(context)
        && seccomp_load(context) == 0;
}

} // namespace imaging::worker
