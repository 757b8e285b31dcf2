// SPDX-License-Identifier: GPL-3.0-or-later
#include "systemerrors.h"

#include <cerrno>

namespace imaging {

// Sorts the errno passed in, not the global one, into an Error by cause.
Error outputErrorFor(int errorNumber)
{
    switch (errorNumber) {
    case ENOENT:
    case ENOTDIR:
        return Error::OutputFolderMissing;
    case ENOSPC:
    case EDQUOT:
        return Error::OutputDiskFull;
    case ENOMEM:
        return Error::OutOfMemory;
    // EACCES, EROFS and even 0 end here.
    default:
        return Error::OutputUnwritable;
    }
}

} // namespace imaging
