// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The whole of an input file in memory: a private read-only mapping of it, which takes
// the page cache's pages as they are, or a copy where the file cannot be mapped.

#include "velloran/imaging.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

// Bytes that someone else owns, for as long as the owner keeps them.
struct ByteView {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;

    bool empty() const { return size == 0; }
    const std::uint8_t *begin() const { return data; }
    const std::uint8_t *end() const { return data + size; }
};

// The one owner of a read-only mapping (or of none).
class ReadOnlyMapping
{
public:
    ReadOnlyMapping() = default;
    // The first size bytes of the open file fd; none where the file cannot be mapped.
    ReadOnlyMapping(int fd, std::size_t size);
    ~ReadOnlyMapping() { reset(); }
    ReadOnlyMapping(ReadOnlyMapping &&other) noexcept;
    ReadOnlyMapping &operator=(ReadOnlyMapping &&other) noexcept;
    ReadOnlyMapping(const ReadOnlyMapping &) = delete;
    ReadOnlyMapping &operator=(const ReadOnlyMapping &) = delete;

    bool mapped() const { return m_data != nullptr; }
    ByteView bytes() const { return {m_data, m_size}; }
    void reset();

private:
    const std::uint8_t *m_data = nullptr;
    std::size_t m_size = 0;
};

// A file's bytes as they were when it was opened. The mapping keeps the length that
// fstat gave: a file shortened while it is read takes the pages past its new end away,
// and reading one of them raises SIGBUS. That ends the worker, which the host reports as
// this file's failure; a copy would have seen a cut-off file instead.
class FileBytes
{
public:
    // A regular file, mapped, or read where it cannot be; a file that is no regular one,
    // or that cannot be read, gives InputUnreadable. An empty file gives Ok and no bytes.
    Error load(int fd);
    ByteView bytes() const;
    bool mapped() const { return m_mapping.mapped(); }
    // Gives the bytes back: unmapped, or the copy freed.
    void release();

private:
    ReadOnlyMapping m_mapping;
    std::vector<std::uint8_t> m_copy;
};

} // namespace imaging
