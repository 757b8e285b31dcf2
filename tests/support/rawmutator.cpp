// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawmutator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace robustness {

namespace {

// splitmix64: tiny, fully specified, so mutants do not depend on the standard
// library's distributions.
class Random
{
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    // Steps the state by a fixed odd constant and returns a scrambled copy. Unsigned overflow
    // wraps, which the algorithm relies on.
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // In [0, bound); bound > 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }

private:
    std::uint64_t m_state;
};

// The bytes 12 34 read as 0x1234 in big-endian order and as 0x3412 otherwise. Width is 1 to 4, and
// callers check beforehand that the field lies inside the data.
std::uint32_t readValue(const std::vector<std::uint8_t> &bytes, std::size_t offset, unsigned width,
                        bool bigEndian)
{
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = 8 * (bigEndian ? width - 1 - i : i);
        value |= static_cast<std::uint32_t>(bytes[offset + i]) << shift;
    }
    return value;
}

// Bits that do not fit the width are dropped.
void writeValue(std::vector<std::uint8_t> &bytes, std::size_t offset, unsigned width,
                bool bigEndian, std::uint32_t value)
{
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = 8 * (bigEndian ? width - 1 - i : i);
        bytes[offset + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

} // namespace

const char *mutationName(Mutation mutation)
{
    // There is no default case, so a compiler can warn when a new kind is left out; a value
    // outside the enum falls through to the last return.
    switch (mutation) {
    case Mutation::BitFlips: return "bitflips";
    case Mutation::Truncation: return "truncated";
    case Mutation::ZeroedField: return "zeroed";
    case Mutation::EnlargedField: return "enlarged";
    case Mutation::SwappedBlocks: return "swapped";
    }
    return "unknown";
}

// Finds the places worth damaging once, so that each mutant() call can simply pick one. Anything
// without the CIFF signature is tried as TIFF, and the JPEG frame search runs over both kinds.
RawMutator::RawMutator(std::vector<std::uint8_t> original) : m_original(std::move(original))
{
    if (m_original.size() >= 26 && std::memcmp(&m_original[6], "HEAPCCDR", 8) == 0)
        findCiffFields();
    else
        findTiffFields();
    findLosslessJpegFields();
    std::sort(m_fields.begin(), m_fields.end(),
              [](const Field &a, const Field &b) { return a.offset < b.offset; });
    // Directories can be reached by more than one path, and a field listed twice would be picked
    // twice as often. unique() only drops neighbours, so the sort has to come first.
    m_fields.erase(std::unique(m_fields.begin(), m_fields.end(),
                               [](const Field &a, const Field &b) { return a.offset == b.offset; }),
                   m_fields.end());
    // Keeps the header range between 1 and the file size for any non-empty file. A file of 40000
    // bytes with a range of 65536 ends up with 40000.
    if (m_headerEnd == 0 || m_headerEnd > m_original.size())
        m_headerEnd = std::min<std::size_t>(m_original.size(), 65536);
}

void RawMutator::findTiffFields()
{
    if (m_original.size() < 8)
        return;
    // TIFF starts with II for little-endian or MM for big-endian, so one byte decides.
    const bool bigEndian = m_original[0] == 'M';
    // The offset of the first directory is itself a field to damage.
    m_fields.push_back({4, 4, bigEndian});
    findTiffDirectory(readValue(m_original, 4, 4, bigEndian), bigEndian, 0);
}

void RawMutator::findTiffDirectory(std::size_t offset, bool bigEndian, int depth)
{
    // CR2 files chain four directories and hang the EXIF and maker-note ones below.
    std::set<std::size_t> seen;
    // The set stops a chain that loops back on itself, but it is new in each call; the depth limit
    // is what ends directories that nest in a circle. Offsets below 8 would lie in the file
    // header.
    while (depth < 4 && offset >= 8 && offset + 2 <= m_original.size() && seen.insert(offset).second) {
        const std::uint32_t count = readValue(m_original, offset, 2, bigEndian);
        // A directory is a two-byte count, 12 bytes for each entry and a four-byte link to the
        // next. Three entries at offset 16 run from 18 to 54, with the link at 54.
        const std::size_t end = offset + 2 + 12 * std::size_t(count);
        if (count == 0 || end + 4 > m_original.size())
            return;
        m_fields.push_back({offset, 2, bigEndian});
        for (std::size_t entry = offset + 2; entry < end; entry += 12) {
            const std::uint32_t tag = readValue(m_original, entry, 2, bigEndian);
            m_fields.push_back({entry + 2, 2, bigEndian});     // type
            m_fields.push_back({entry + 4, 4, bigEndian});     // count
            m_fields.push_back({entry + 8, 4, bigEndian});     // value or offset
            const std::uint32_t value = readValue(m_original, entry + 8, 4, bigEndian);
            if (tag == 0x8769 || tag == 0x927c || tag == 0x014a)   // EXIF, maker note, sub-IFDs
                findTiffDirectory(value, bigEndian, depth + 1);
            // The cap of 1 MiB keeps a far-off strip from stretching the header range over most of
            // the file.
            if (tag == 0x0111)  // strip offsets: the raw data, after the header
                m_headerEnd = std::max<std::size_t>(m_headerEnd, std::min<std::size_t>(value, 1 << 20));
        }
        m_headerEnd = std::max(m_headerEnd, end + 4);
        // A link of 0 marks the last directory and ends the loop, since it is below 8.
        offset = readValue(m_original, end, 4, bigEndian);
    }
}

void RawMutator::findCiffFields()
{
    // The constructor has checked for at least 26 bytes, so this read is in range. The root heap
    // fills everything after the header.
    const std::uint32_t headerLength = readValue(m_original, 2, 4, false);
    if (headerLength >= m_original.size())
        return;
    findCiffDirectory(headerLength, m_original.size() - headerLength, 0);
}

void RawMutator::findCiffDirectory(std::size_t heapStart, std::size_t heapSize, int depth)
{
    // A CIFF heap keeps its directory at its end, found through the heap's last four bytes.
    if (depth > 4 || heapSize < 6 || heapStart + heapSize > m_original.size())
        return;
    const std::size_t pointer = heapStart + heapSize - 4;
    m_fields.push_back({pointer, 4, false});
    // Offsets in a heap count from that heap's start, so nested heaps need their own heapStart
    // here.
    const std::size_t directory = heapStart + readValue(m_original, pointer, 4, false);
    if (directory + 2 > pointer)
        return;
    const std::uint32_t count = readValue(m_original, directory, 2, false);
    m_fields.push_back({directory, 2, false});
    // May go past the end of a short file; the constructor trims it afterwards.
    m_headerEnd = std::max(m_headerEnd, std::size_t(1) << 16);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry has 10 bytes: the tag in 2, the size in 4 and the offset in 4. The tag is not
        // listed as a field, so field mutations leave it alone.
        const std::size_t entry = directory + 2 + 10 * std::size_t(i);
        if (entry + 10 > pointer)
            return;
        const std::uint32_t tag = readValue(m_original, entry, 2, false);
        const std::uint32_t size = readValue(m_original, entry + 2, 4, false);
        const std::uint32_t offset = readValue(m_original, entry + 6, 4, false);
        m_fields.push_back({entry + 2, 4, false});
        m_fields.push_back({entry + 6, 4, false});
        // These two type codes mark a record that is a heap itself. Tag 0x300a gives 0x30 and is
        // followed; 0x2007 gives 0x20 and is not.
        if (((tag >> 8) & 0x38) == 0x28 || ((tag >> 8) & 0x38) == 0x30)
            findCiffDirectory(heapStart + offset, size, depth + 1);
    }
}

void RawMutator::findLosslessJpegFields()
{
    // The lossless-JPEG frame header of the raw data: precision, height, width and
    // component count, the values a decoder sizes its buffers by.
    const std::uint8_t frame[] = {0xff, 0xc3};
    const auto begin = m_original.begin();
    // The limit on the number of fields bounds the work on data full of matches. The search goes
    // on two bytes after each hit, which cannot pass the end because a hit is two bytes long.
    for (auto at = std::search(begin, m_original.end(), std::begin(frame), std::end(frame));
         at != m_original.end() && m_fields.size() < 4096;
         at = std::search(at + 2, m_original.end(), std::begin(frame), std::end(frame))) {
        const std::size_t offset = static_cast<std::size_t>(at - begin);
        // The two bytes after the marker are the segment's length, which is short for a real frame
        // header. A non-zero high byte therefore means a chance match in the data.
        if (offset + 10 > m_original.size() || m_original[offset + 2] != 0)
            continue;
        // JPEG stores its numbers in big-endian order whatever the container uses, so the flag is
        // fixed here.
        m_fields.push_back({offset + 4, 1, true});
        m_fields.push_back({offset + 5, 2, true});
        m_fields.push_back({offset + 7, 2, true});
        m_fields.push_back({offset + 9, 1, true});
    }
}

// Builds the mutant from seed and index alone, so any one can be made again without those before
// it. The original is copied and stays unchanged.
Mutant RawMutator::mutant(std::uint64_t seed, std::uint64_t index) const
{
    // Adding 1 keeps index 0 from dropping out of the mix.
    Random random(seed * 0x100000001b3ull ^ (index + 1) * 0x9e3779b97f4a7c15ull);
    static const Mutation kinds[] = {Mutation::BitFlips, Mutation::Truncation,
                                     Mutation::ZeroedField, Mutation::EnlargedField,
                                     Mutation::SwappedBlocks};
    // The kinds take turns: index 7 gives 7 % 5 = 2, a zeroed field.
    Mutant result{m_original, kinds[index % 5], std::string()};
    std::vector<std::uint8_t> &bytes = result.bytes;
    // Smaller files come back undamaged with an empty description; the block lengths drawn below
    // count on this minimum.
    if (bytes.size() < 1024)
        return result;
    // Without known fields there is nothing to pick from, and below(0) would divide by zero.
    if (m_fields.empty() && (result.mutation == Mutation::ZeroedField
                             || result.mutation == Mutation::EnlargedField))
        result.mutation = Mutation::BitFlips;

    switch (result.mutation) {
    case Mutation::BitFlips: {
        const std::uint64_t flips = 1 + random.below(16);
        // Half of the mutants flip bits only in the header, which is a small part of a RAW file
        // and would otherwise seldom be hit.
        const bool inHeader = random.below(2) == 0;
        for (std::uint64_t i = 0; i < flips; ++i) {
            const std::size_t at = random.below(inHeader ? m_headerEnd : bytes.size());
            bytes[at] ^= static_cast<std::uint8_t>(1u << random.below(8));
        }
        result.description = std::to_string(flips) + (inHeader ? " in the header" : " anywhere");
        break;
    }
    case Mutation::Truncation: {
        // Offsets spread over the whole file, with more of them inside the header.
        const std::size_t limit = random.below(3) == 0 ? m_headerEnd : bytes.size();
        // Always less than the file size, so at least one byte is cut off; 0 leaves an empty file.
        const std::size_t at = random.below(limit);
        bytes.resize(at);
        result.description = "at " + std::to_string(at);
        break;
    }
    case Mutation::ZeroedField:
    case Mutation::EnlargedField: {
        const Field &field = m_fields[random.below(m_fields.size())];
        const std::uint32_t old = readValue(bytes, field.offset, field.width, field.bigEndian);
        // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2
        // gives 65535.
        const std::uint32_t widthMax = field.width == 4 ? 0xffffffffu : (1u << (8 * field.width)) - 1;
        std::uint32_t value = 0;
        if (result.mutation == Mutation::EnlargedField) {
            // The largest value, both sides of the sign bit, slightly wrong values and the file
            // size. The mask below fits them to the field, so 65535 + 1 in two bytes becomes 0.
            const std::uint32_t choices[] = {widthMax, widthMax / 2, widthMax / 2 + 1,
                                             old * 2 + 1, old + 1,
                                             static_cast<std::uint32_t>(bytes.size())};
            value = choices[random.below(6)] & widthMax;
        }
        writeValue(bytes, field.offset, field.width, field.bigEndian, value);
        result.description = "field at " + std::to_string(field.offset) + ": " + std::to_string(old)
            + " -> " + std::to_string(value);
        break;
    }
    case Mutation::SwappedBlocks: {
        // At most a quarter of the file plus 15 bytes, so from 1024 bytes up two blocks fit with
        // room to spare.
        const std::size_t length = 16 + random.below(std::min<std::size_t>(65536, bytes.size() / 4));
        const std::size_t first = random.below(bytes.size() - 2 * length);
        // The second block starts at or after the end of the first, because swap_ranges() must not
        // get overlapping ranges. With 1024 bytes, length 100 and first 800, second falls in 900
        // to 924, and 924 + 100 just reaches the end.
        const std::size_t second = first + length + random.below(bytes.size() - first - 2 * length + 1);
        std::swap_ranges(bytes.begin() + first, bytes.begin() + first + length, bytes.begin() + second);
        result.description = std::to_string(length) + " bytes at " + std::to_string(first) + " and "
            + std::to_string(second);
        break;
    }
    }
    return result;
}

namespace {

// Searches depth first in directory order and returns the first match as an offset from the start
// of the file, or 0 for none. The size is written only on a match.
std::size_t findCiffRecord(const std::vector<std::uint8_t> &crw, std::size_t heapStart,
                           std::size_t heapSize, std::uint16_t tag, int depth, std::size_t *size)
{
    if (depth > 4 || heapSize < 6 || heapStart + heapSize > crw.size())
        return 0;
    const std::size_t pointer = heapStart + heapSize - 4;
    const std::size_t directory = heapStart + readValue(crw, pointer, 4, false);
    if (directory + 2 > pointer)
        return 0;
    const std::uint32_t count = readValue(crw, directory, 2, false);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = directory + 2 + 10 * std::size_t(i);
        if (entry + 10 > pointer)
            return 0;
        const std::uint32_t entryTag = readValue(crw, entry, 2, false);
        const std::uint32_t length = readValue(crw, entry + 2, 4, false);
        const std::uint32_t offset = readValue(crw, entry + 6, 4, false);
        // The top two bits of the tag are ignored, so 0x6007 matches 0x2007. A match that would
        // reach past the end of the file is passed over and the search goes on.
        if ((entryTag & 0x3fff) == (tag & 0x3fffu) && heapStart + offset + length <= crw.size()) {
            if (size)
                *size = length;
            return heapStart + offset;
        }
        // The same test for nested heaps as in findCiffDirectory().
        if (((entryTag >> 8) & 0x38) == 0x28 || ((entryTag >> 8) & 0x38) == 0x30)
            if (const std::size_t found =
                        findCiffRecord(crw, heapStart + offset, length, tag, depth + 1, size))
                return found;
    }
    return 0;
}

} // namespace

// The size pointer may be null when only the place is wanted.
std::size_t ciffRecordOffset(const std::vector<std::uint8_t> &crw, std::uint16_t tag,
                             std::size_t *size)
{
    if (crw.size() < 26 || crw[0] != 'I' || crw[1] != 'I')
        return 0;
    const std::size_t headerLength = readValue(crw, 2, 4, false);
    if (headerLength >= crw.size())
        return 0;
    return findCiffRecord(crw, headerLength, crw.size() - headerLength, tag, 0, size);
}

// Stream buffer iterators take the bytes as they are, without skipping whitespace. A file that
// cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>());
}

} // namespace robustness
