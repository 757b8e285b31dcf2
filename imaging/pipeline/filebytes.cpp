// SPDX-License-Identifier: GPL-3.0-or-later
#include "filebytes.h"

#include "failurecause.h"

#include <cerrno>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

// Brings a regular file into memory, by mapping it where mmap succeeds and by copying it with
// pread where it does not. FileBytes::load() empties the object first, then takes the size from
// fstat and tries the mapping before the copy, and bytes() serves whichever of the two holds the
// data. A mapping belongs to one object at a time, so moves empty their source and reset() can be
// called repeatedly.
ReadOnlyMapping::ReadOnlyMapping(int fd, std::size_t size)
{
    // mmap rejects a length of zero, so an empty file stays unmapped.
    if (size == 0)
        return;
    void *const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return;
    m_data = static_cast<const std::uint8_t *>(data);
    m_size = size;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping &&other) noexcept
    : m_data(other.m_data), m_size(other.m_size)
{
    other.m_data = nullptr;
    other.m_size = 0;
}

ReadOnlyMapping &ReadOnlyMapping::operator=(ReadOnlyMapping &&other) noexcept
{
    if (this != &other) {
        reset();
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void ReadOnlyMapping::reset()
{
    if (m_data)
        ::munmap(const_cast<std::uint8_t *>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
}

namespace {

bool readAll(int fd, std::size_t size, std::vector<std::uint8_t> &bytes, Error *error)
{
    try {
        bytes.resize(size);
    } catch (const std::bad_alloc &) {
        *error = Error::OutOfMemory;
        return false;
    }
    std::size_t done = 0;
    // pread may return less than asked for, so the loop continues from done. Its explicit offset
    // leaves the descriptor's own file position alone.
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            pipeline::noteSystemCause(errno);
            *error = Error::InputUnreadable;
            return false;
        }
        if (got == 0)
            break;      // cut off while we read: what is there is the file
        done += std::size_t(got);
    }
    bytes.resize(done);
    return true;
}

} // namespace

Error FileBytes::load(int fd)
{
    release();
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        pipeline::noteSystemCause(errno);
        return Error::InputUnreadable;
    }
    if (!S_ISREG(status.st_mode))
        return Error::InputUnreadable;
    const auto size = static_cast<std::size_t>(status.st_size);
    m_mapping = ReadOnlyMapping(fd, size);
    // An empty file leaves mapped() false too, so the size tells it apart from a failed mapping.
    if (m_mapping.mapped() || size == 0)
        return Error::Ok;
    Error error = Error::Ok;
    if (!readAll(fd, size, m_copy, &error))
        release();
    return error;
}

ByteView FileBytes::bytes() const
{
    return m_mapping.mapped() ? m_mapping.bytes() : ByteView{m_copy.data(), m_copy.size()};
}

void FileBytes::release()
{
    m_mapping.reset();
    // Swapping with a temporary frees the storage, where clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(m_copy);
}

} // namespace imaging
