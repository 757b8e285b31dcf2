#pragma once

// A decoder for the lossless JPEG (SOF3) streams in which Canon's CR2 files keep their
// sensor data, for the one common form: predictor 1, no restart markers, one sample
// per component. It gives exactly the values LibRaw's own decoder gives, a good deal
// faster; anything else is left to LibRaw.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imaging {

class LosslessJpegDecoder
{
public:
    // Reads the markers up to the scan. False for a stream this decoder does not take.
    bool start(const std::uint8_t *data, std::size_t size);

    unsigned samplesPerRow() const { return m_width * m_components; }
    unsigned rows() const { return m_height; }

    // Decodes the next row into samplesPerRow() values. False when the data ends early.
    bool decodeRow(std::uint16_t *out);

private:
    static constexpr int fastBits = 11;
    struct Table {
        // Indexed by the next fastBits bits: code length << 8 | symbol, 0 for longer codes.
        std::uint16_t fast[1 << fastBits] = {};
        // Canonical decoding of the longer codes, by length.
        int firstCode[17] = {};
        int lastCode[17] = {};
        int firstSymbol[17] = {};
        std::vector<std::uint8_t> symbols;
    };
    int longCode(const Table &table, int &length) const;

    void refill();
    int difference(const Table &table);

    const std::uint8_t *m_data = nullptr;
    const std::uint8_t *m_end = nullptr;
    const std::uint8_t *m_next = nullptr;
    std::uint64_t m_bits = 0;   // bit buffer, next bits at the top
    int m_count = 0;            // valid bits in m_bits
    bool m_atMarker = false;
    int m_overrun = 0;          // bits handed out beyond the stream's end

    unsigned m_precision = 0, m_height = 0, m_width = 0, m_components = 0;
    unsigned m_row = 0;
    Table m_tables[4];
    const Table *m_componentTables[4] = {};
    int m_firstColumn[4] = {};
    std::vector<std::uint16_t> m_previous;
};

} // namespace imaging
