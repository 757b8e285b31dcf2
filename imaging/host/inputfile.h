// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one opening of an input by name, shared by the input streams and the look-ahead:
// whatever reads the file later reads this descriptor.

#include "velloran/imaging.h"

#include <cstdint>
#include <string>

#include <sys/types.h>
#include <time.h>

namespace imaging {

// The largest file that is read as a RAW file: well beyond the largest a camera writes,
// and far below what a worker reading it whole could hold.
constexpr std::uint64_t largestInputBytes = std::uint64_t(512) << 20;

// A regular file opened for reading, close-on-exec, into *fd. A FIFO would block the
// open until a writer came, a device may act on being opened: neither is opened at
// all, and O_NONBLOCK covers a path that turns into one in between. A file larger than
// largestInputBytes is refused before anything of it is read, with its size in *detail.
Error openInput(const std::string &path, int *fd, std::string *detail = nullptr);

// What makes "the same unchanged file".
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size
            && modified.tv_sec == other.modified.tv_sec
            && modified.tv_nsec == other.modified.tv_nsec;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

// The identity of the open file fd; false when it is no regular file or fstat fails.
bool identify(int fd, FileIdentity *identity);

} // namespace imaging
