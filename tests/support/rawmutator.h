// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Damaged copies of real RAW files, made deterministically from a seed: the same seed
// and index give the same bytes on every machine, so a mutant that brings a worker
// down can be made again from its name alone.

#include <cstdint>
#include <string>
#include <vector>

namespace robustness {

enum class Mutation { BitFlips, Truncation, ZeroedField, EnlargedField, SwappedBlocks };

const char *mutationName(Mutation mutation);

struct Mutant {
    std::vector<std::uint8_t> bytes;
    Mutation mutation;
    std::string description;    // what was changed, e.g. "truncated at 1234"
};

class RawMutator
{
public:
    // original: the bytes of a CR2 (TIFF) or CRW (CIFF) file. The header fields that
    // ZeroedField and EnlargedField change are found by walking its directories.
    explicit RawMutator(std::vector<std::uint8_t> original);

    std::size_t headerFieldCount() const { return m_fields.size(); }

    // The index picks the kind of damage in turn, the seed and index everything else.
    Mutant mutant(std::uint64_t seed, std::uint64_t index) const;

private:
    struct Field {
        std::size_t offset;
        unsigned width;     // 1, 2 or 4 bytes
        bool bigEndian;
    };

    void findTiffFields();
    void findTiffDirectory(std::size_t offset, bool bigEndian, int depth);
    void findCiffFields();
    void findCiffDirectory(std::size_t heapStart, std::size_t heapSize, int depth);
    void findLosslessJpegFields();

    std::vector<std::uint8_t> m_original;
    std::vector<Field> m_fields;
    std::size_t m_headerEnd = 0;    // bit flips favour the bytes before this
};

// Where the data of the CIFF record with this tag (the low 14 bits: the kind and the
// number) begins in a CRW file's bytes, searching every directory; 0 when there is none.
std::size_t ciffRecordOffset(const std::vector<std::uint8_t> &crw, std::uint16_t tag,
                             std::size_t *size = nullptr);

// Reads a whole file; empty when it cannot be read.
std::vector<std::uint8_t> readFile(const std::string &path);

} // namespace robustness
