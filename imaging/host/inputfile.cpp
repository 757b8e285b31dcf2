// SPDX-License-Identifier: GPL-3.0-or-later
#include "inputfile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

// Opens an input file by name and takes the identity of an open one. openInput checks the path
// with stat, opens it and checks the descriptor again with fstat, since the name may lead
// elsewhere by then. *fd is set only on success and then belongs to the caller; a refusal after
// the open closes the descriptor.
Error openInput(const std::string &path, int *fd, std::string *detail)
{
    struct stat named;
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOMEM ? Error::OutOfMemory : Error::InputUnreadable;
    if (S_ISDIR(named.st_mode))
        return Error::InputUnreadable;
    if (!S_ISREG(named.st_mode))
        return Error::InputNotRegular;
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        return errno == ENOMEM ? Error::OutOfMemory
            : errno == ENXIO   ? Error::InputNotRegular
                               : Error::InputUnreadable;
    struct stat status;
    if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(opened);
        return Error::InputNotRegular;
    }
    if (static_cast<std::uint64_t>(status.st_size) > largestInputBytes) {
        ::close(opened);
        // Shifting by 20 turns bytes into MB: a file of 629145600 bytes gives "600 MB, at most 512
        // MB".
        if (detail)
            *detail = std::to_string(std::uint64_t(status.st_size) >> 20) + " MB, at most "
                + std::to_string(largestInputBytes >> 20) + " MB";
        return Error::InputTooLarge;
    }
    *fd = opened;
    return Error::Ok;
}

bool identify(int fd, FileIdentity *identity)
{
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    *identity = FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    return true;
}

} // namespace imaging
