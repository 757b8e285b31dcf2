// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputfile.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

namespace {

// Stages output under a temporary name beside its target and puts it in place with a rename. A
// non-empty m_temporaryPath marks a pending file: create() sets it last, once nothing more can
// fail, and commit() and discard() clear it. The file is closed again in create(), so its data has
// to be written through the temporary path before commit().
std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // For "/a.tif" the slash is at 0 and substr would give an empty folder.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t currentUmask()
{
    // The mask can only be read by setting it, so it is put back at once. With 022, 0666 becomes
    // 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

bool syncPath(const std::string &path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    // close() comes first in the condition, so the descriptor is closed even when fsync failed.
    return ::close(fd) == 0 && synced;
}

} // namespace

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
    default:
        return Error::OutputUnwritable;
    }
}

OutputFile::~OutputFile()
{
    discard();
}

Error OutputFile::create(const std::string &targetPath)
{
    discard();
    if (targetPath.empty() || targetPath.back() == '/')
        return Error::BadArgument;

    // A failing stat is no error here, as the target need not exist yet.
    struct stat target;
    if (::stat(targetPath.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return Error::OutputUnwritable;

    const std::string folder = folderOf(targetPath);
    struct stat folderStatus;
    if (::stat(folder.c_str(), &folderStatus) != 0)
        return outputErrorFor(errno);
    if (!S_ISDIR(folderStatus.st_mode))
        return Error::OutputFolderMissing;

    // Hidden and named after the target, so that a file left by a crash is recognisable.
    std::string pattern = folder + "/." + fileNameOf(targetPath) + ".velloran-XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return outputErrorFor(errno);
    // mkostemp makes the file private; the finished file gets the usual permissions.
    ::fchmod(fd, 0666 & ~currentUmask());
    if (::close(fd) != 0) {
        // Kept because unlink may overwrite errno.
        const int closeError = errno;
        ::unlink(name.data());
        return outputErrorFor(closeError);
    }
    m_targetPath = targetPath;
    m_temporaryPath = name.data();
    return Error::Ok;
}

Error OutputFile::commit()
{
    if (m_temporaryPath.empty())
        return Error::BadArgument;
    if (!syncPath(m_temporaryPath, O_RDONLY)) {
        // Read before discard(), whose unlink can change errno.
        const Error error = outputErrorFor(errno);
        discard();
        return error;
    }
    if (::rename(m_temporaryPath.c_str(), m_targetPath.c_str()) != 0) {
        const Error error = outputErrorFor(errno);
        discard();
        return error;
    }
    // The temporary name is gone, so the destructor must find nothing to unlink.
    m_temporaryPath.clear();
    // The rename itself reaches the disk with the folder's entry.
    syncPath(folderOf(m_targetPath), O_RDONLY | O_DIRECTORY);
    return Error::Ok;
}

void OutputFile::discard()
{
    if (!m_temporaryPath.empty())
        ::unlink(m_temporaryPath.c_str());
    m_temporaryPath.clear();
}

} // namespace imaging
