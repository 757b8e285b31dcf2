// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

namespace {

// Writes an output under a hidden name or none, and gives it the real one only once the data is
// flushed. create() opens the target's folder and a temporary file in it, takeFileOf() can swap in
// another object's file, and commit() flushes, names and closes it. Later steps work relative to
// the folder descriptor, so renaming the folder meanwhile does not misdirect them. An empty
// m_temporaryName means the file has no name yet, which linkInPlace() and discard() go by.
// removeLeftoverTemporaries() separately clears named files that ended runs left.
std::string folderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string fileNameOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char temporaryPrefix[] = ".velloran-";
const char temporaryLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t temporaryRandomLength = 8;
// Read from the real-time clock because it is compared with file times. If the call fails it stays
// zero, which no ordinary file time precedes, so nothing counts as a leftover.
const timespec startOfThisProcess = [] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}();

bool before(const timespec &one, const timespec &other)
{
    // Nanoseconds decide only within the same second: 10 s 900 ns comes before 11 s 0 ns. Equal
    // times are not before each other, so a file made exactly at the limit is kept.
    return one.tv_sec < other.tv_sec || (one.tv_sec == other.tv_sec && one.tv_nsec < other.tv_nsec);
}

bool isTemporaryName(const char *name)
{
    // sizeof counts the closing NUL, hence the minus one: 10 characters of prefix and 8 random
    // ones, so only names of exactly 18 characters pass.
    const std::size_t prefix = sizeof temporaryPrefix - 1;
    if (std::strncmp(name, temporaryPrefix, prefix) != 0
        || std::strlen(name) != prefix + temporaryRandomLength)
        return false;
    return std::strspn(name + prefix, temporaryLetters) == temporaryRandomLength;
}

// Short, so that it fits beside a target name of any length the folder allows.
std::string temporaryName()
{
    const char *const letters = temporaryLetters;
    std::uint8_t random[temporaryRandomLength] = {};
    if (getrandom(random, sizeof random, 0) != sizeof random) {
        const auto fallback = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull
            ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&random));
        for (unsigned i = 0; i < sizeof random; ++i)
            random[i] = std::uint8_t(fallback >> (8 * i));
    }
    std::string name = temporaryPrefix;
    // Each byte picks one of the 36 letters by its remainder: 36 gives 'a' again, 255 gives index
    // 3, 'd'.
    for (const std::uint8_t byte : random)
        name += letters[byte % (sizeof temporaryLetters - 1)];
    return name;
}

bool isMissingTemporaryFileSupport(int errorNumber)
{
    // A kernel that does not know O_TMPFILE sees only a folder opened for writing and answers
    // EISDIR.
    return errorNumber == EOPNOTSUPP || errorNumber == EISDIR || errorNumber == EINVAL;
}

// Links the unnamed file fd into the folder under name; fails with EEXIST when the
// name is taken.
int linkUnnamed(int fd, int folderFd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symbolic link, so without AT_SYMLINK_FOLLOW the call would try to link
    // that entry, not the file behind it.
    if (::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    // Without /proc; this form needs a privilege most users do not have.
    return ::linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH);
}

// Renames within the folder, failing with EEXIST when the new name is taken.
int renameWithoutReplacing(int folderFd, const std::string &from, const std::string &to)
{
    if (::renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    // A file system without it: a hard link cannot replace either.
    if (::linkat(folderFd, from.c_str(), folderFd, to.c_str(), 0) != 0)
        return -1;
    ::unlinkat(folderFd, from.c_str(), 0);
    return 0;
}

} // namespace

timespec processStart()
{
    return startOfThisProcess;
}

void removeLeftoverTemporaries(int folderFd, const timespec &madeBefore)
{
    const int listed = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *folder = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!folder) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (const dirent *entry = ::readdir(folder)) {
        if (!isTemporaryName(entry->d_name))
            continue;
        // O_NONBLOCK keeps a FIFO of a matching name from stalling the sweep. This separate open
        // gets its own flock(), which conflicts with the one create() took even inside one
        // process.
        const int fd = ::openat(folderFd, entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened, named;
        // Removed only while locked here, and only if the name is still that file.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && before(opened.st_ctim, madeBefore)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0
            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            ::unlinkat(folderFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(folder);
}

OutputFile::~OutputFile()
{
    discard();
}

Error OutputFile::create(const std::string &targetPath, bool replace)
{
    discard();
    if (targetPath.empty() || targetPath.back() == '/')
        return Error::BadArgument;
    const std::string name = fileNameOf(targetPath);
    if (name == "." || name == "..")
        return Error::OutputUnwritable;

    m_folderFd = ::open(folderOf(targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folderFd < 0)
        return outputErrorFor(errno);
    // Follows links, so a link to a folder is refused like the folder itself. A target that does
    // not exist yet falls through.
    struct stat target;
    if (::fstatat(m_folderFd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
        discard();
        return Error::OutputUnwritable;
    }

    m_fd = ::openat(m_folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (m_fd < 0 && isMissingTemporaryFileSupport(errno)) {
        // Hidden, and short whatever the target's name; it is removed on every failure.
        for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
            const std::string candidate = temporaryName();
            m_fd = ::openat(m_folderFd, candidate.c_str(),
                            O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (m_fd >= 0)
                m_temporaryName = candidate;
            else if (errno != EEXIST)
                break;
        }
    }
    if (m_fd < 0) {
        const Error error = outputErrorFor(errno);
        discard();
        return error;
    }
    // Marks the file as a live run's for the cleaner of leftovers, under any name it
    // takes.
    ::flock(m_fd, LOCK_EX | LOCK_NB);
    m_targetPath = targetPath;
    m_fileName = name;
    m_replace = replace;
    return Error::Ok;
}

Error OutputFile::takeFileOf(OutputFile &prepared)
{
    if (m_fd < 0 || prepared.m_fd < 0)
        return Error::BadArgument;
    struct stat ours, theirs;
    // Compared by device and inode, so two spellings of one folder match. A temporary name only
    // has meaning in its own folder, which is why a different one is refused.
    if (::fstat(m_folderFd, &ours) != 0 || ::fstat(prepared.m_folderFd, &theirs) != 0
        || ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino)
        return Error::OutputUnwritable;
    // Descriptor and name move together; otherwise discard() on either side would unlink the
    // other's file. prepared is left with this object's former file.
    std::swap(m_fd, prepared.m_fd);
    std::swap(m_temporaryName, prepared.m_temporaryName);
    return Error::Ok;
}

Error OutputFile::linkInPlace()
{
    if (m_temporaryName.empty() && !m_replace)
        return linkUnnamed(m_fd, m_folderFd, m_fileName) == 0 ? Error::Ok
            : errno == EEXIST                                  ? Error::OutputAppeared
                                                               : outputErrorFor(errno);
    if (m_temporaryName.empty()) {
        // A replacing rename needs a name to rename from.
        for (int attempt = 0; attempt < 100 && m_temporaryName.empty(); ++attempt) {
            const std::string candidate = temporaryName();
            if (linkUnnamed(m_fd, m_folderFd, candidate) == 0)
                m_temporaryName = candidate;
            else if (errno != EEXIST)
                return outputErrorFor(errno);
        }
        if (m_temporaryName.empty())
            return Error::OutputUnwritable;
    }
    if (m_replace)
        return ::renameat(m_folderFd, m_temporaryName.c_str(), m_folderFd, m_fileName.c_str()) == 0
            ? Error::Ok
            : outputErrorFor(errno);
    return renameWithoutReplacing(m_folderFd, m_temporaryName, m_fileName) == 0 ? Error::Ok
        : errno == EEXIST                                                          ? Error::OutputAppeared
                                                                                   : outputErrorFor(errno);
}

Error OutputFile::commit()
{
    if (m_fd < 0)
        return Error::BadArgument;
    // Flushed before it gets its name, so that a crash does not leave the target's name on data
    // that never reached the disk.
    if (::fsync(m_fd) != 0) {
        const Error error = outputErrorFor(errno);
        discard();
        return error;
    }
    // The replacement keeps what the user allowed of the file it replaces.
    struct stat replaced;
    // Links are not followed, since the rename replaces the link itself, not what it points to.
    // The mask drops the file type: 0100640 becomes 0640.
    if (m_replace
        && ::fstatat(m_folderFd, m_fileName.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(replaced.st_mode))
        ::fchmod(m_fd, replaced.st_mode & 07777);

    const Error error = linkInPlace();
    if (error != Error::Ok) {
        discard();
        return error;
    }
    // The file now goes by the target's name; left set, discard() would unlink whatever had taken
    // the temporary one since.
    m_temporaryName.clear();
    // The new name reaches the disk with the folder's entry.
    ::fsync(m_folderFd);
    discard();
    return Error::Ok;
}

// Can be called repeatedly: empty names and descriptors of -1 make a second call do nothing. The
// unlink comes first because it needs the folder descriptor; an unnamed file vanishes when its
// descriptor closes.
void OutputFile::discard()
{
    if (!m_temporaryName.empty() && m_folderFd >= 0)
        ::unlinkat(m_folderFd, m_temporaryName.c_str(), 0);
    m_temporaryName.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
    m_fd = -1;
    m_folderFd = -1;
    m_fileName.clear();
    m_targetPath.clear();
}

} // namespace imaging
