// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The worker's confinement. Code that a hostile file gets to run in the worker (a
// LibRaw or Exiv2 bug) finds a process that has no environment, no descriptors but
// its channel, its input and its output, no network, no way to gain privileges, and a
// seccomp filter that lets it compute, allocate, read what it holds and write only its
// output and its channel. Anything else is refused (opening a file by name among it),
// and exec, fork, sockets, ptrace, signals to other processes, new executable memory
// and the like end the process on the spot. Its standard streams are /dev/null, and a
// stat of anything but a descriptor it holds is refused.

namespace imaging::worker {

// Puts /dev/null on the standard streams and closes every descriptor above the channel,
// enters new user, network, IPC and mount namespaces where the kernel lets an
// unprivileged process do so (nothing is lost where it does not), then sets
// no_new_privs and installs the filter. Answers false when the filter could not be
// installed; the worker must then not run.
bool enterSandbox();

} // namespace imaging::worker
