/*
 * Turns a lossless JPEG stream into rows of 16-bit samples. start() walks the marker segments,
 * builds the Huffman tables and leaves the read position at the first coded byte; it must succeed
 * before decodeRow(), which then gives one row per call, top to bottom. A sample is a predicted
 * value plus a difference() taken from a 64-bit buffer that refill() tops up. Past the end of the
 * data the buffer gets zeros, counted so that decodeRow() can tell when a stream was cut off.
 */
#include "losslessjpeg.h"

namespace imaging {

namespace {

unsigned bigEndian16(const std::uint8_t *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

} // namespace

bool LosslessJpegDecoder::start(const std::uint8_t *data, std::size_t size)
{
    // Only the pointer is kept, so the caller's buffer must outlive the decoding.
    m_data = data;
    m_end = data + size;
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    const std::uint8_t *p = data + 2;
    bool haveFrame = false;
    int predictor = -1;
    bool haveTable[4] = {};
    for (int markers = 0; markers < 1024; ++markers) {
        if (m_end - p < 4 || p[0] != 0xFF)
            return false;
        const unsigned tag = bigEndian16(p);
        const unsigned length = bigEndian16(p + 2);
        // The length counts its own two bytes but not the two of the tag, hence the 2 added here
        // and in the step to the next segment.
        if (length < 2 || std::size_t(m_end - p) < length + 2)
            return false;
        const std::uint8_t *segment = p + 4;
        const unsigned segmentLength = length - 2;
        p += 2 + length;
        switch (tag) {
        case 0xFFC3: {
            if (segmentLength < 6)
                return false;
            m_precision = segment[0];
            m_height = bigEndian16(segment + 1);
            m_width = bigEndian16(segment + 3);
            m_components = segment[5];
            if (m_components < 1 || m_components > 4 || segmentLength < 6 + 3 * m_components)
                return false;
            // Subsampled components (Canon's sRAW) are LibRaw's.
            for (unsigned c = 0; c < m_components; ++c)
                if (segment[6 + 3 * c + 1] != 0x11)
                    return false;
            haveFrame = true;
            break;
        }
        case 0xFFC0: case 0xFFC1: case 0xFFC2: case 0xFFDD:
            return false;   // another coding, or restart markers
        case 0xFFC4: {
            const std::uint8_t *t = segment;
            const std::uint8_t *end = segment + segmentLength;
            // One segment may carry several tables, each with an id byte, 16 counts and its
            // symbols.
            while (t + 17 <= end) {
                const unsigned id = *t++;
                // The upper half of the byte is the table class, so this turns away AC tables as
                // well as ids past 3.
                if (id > 3)
                    return false;
                const std::uint8_t *counts = t;
                unsigned symbols = 0;
                for (int i = 0; i < 16; ++i)
                    symbols += counts[i];
                t += 16;
                if (t + symbols > end)
                    return false;
                // A lossless difference has at most 16 bits; a larger category is a
                // damaged table, and shifting by it would be undefined.
                for (unsigned i = 0; i < symbols; ++i)
                    if (t[i] > 16)
                        return false;
                Table &table = m_tables[id];
                table = Table();
                table.symbols.assign(t, t + symbols);
                // Canonical codes, shortest first, as the JPEG standard assigns them.
                unsigned code = 0;
                int index = 0;
                for (int length = 1; length <= 16; ++length) {
                    table.firstCode[length] = int(code);
                    table.firstSymbol[length] = index;
                    for (unsigned i = 0; i < counts[length - 1]; ++i, ++code, ++index) {
                        if (code >= (1u << length))
                            return false;
                        if (length <= fastBits) {
                            // A short code fills every entry that begins with it: code 101 of
                            // length 3 takes entries 1280 to 1535, whatever the 8 bits after it
                            // are.
                            const unsigned first = code << (fastBits - length);
                            for (unsigned j = 0; j < (1u << (fastBits - length)); ++j)
                                table.fast[first + j] = std::uint16_t(length << 8 | t[index]);
                        }
                    }
                    // A length without codes ends up with its last code one below its first, so
                    // longCode() can never match it.
                    table.lastCode[length] = int(code) - 1;
                    code <<= 1;
                }
                t += symbols;
                haveTable[id] = true;
            }
            break;
        }
        case 0xFFDA: {
            if (segmentLength < 1 || segmentLength < 1u + segment[0] * 2 + 3)
                return false;
            const unsigned count = segment[0];
            predictor = segment[1 + count * 2];
            const unsigned pointTransform = segment[3 + count * 2] & 15;
            if (pointTransform != 0)
                return false;
            m_next = p;
            break;
        }
        default:
            break;
        }
        // The break in the switch leaves only the switch; coded data follows this header, so the
        // walk over markers must stop here.
        if (tag == 0xFFDA)
            break;
    }
    if (!haveFrame || !m_next || predictor != 1 || m_precision < 2 || m_precision > 16
        || m_width == 0 || m_height == 0 || !haveTable[0])
        return false;
    // As LibRaw: a component without a table of its own uses the one before.
    for (unsigned c = 0; c < m_components; ++c) {
        unsigned id = c;
        // Ends at table 0 at the latest, which was checked above. With tables 0 and 1 only,
        // component 3 uses table 1.
        while (!haveTable[id])
            --id;
        m_componentTables[c] = &m_tables[id];
        // The first sample is predicted as half the range, 8192 for 14 bits.
        m_firstColumn[c] = 1 << (m_precision - 1);
    }
    m_previous.assign(samplesPerRow(), 0);
    m_row = 0;
    m_bits = 0;
    m_count = 0;
    m_atMarker = false;
    m_overrun = 0;
    return true;
}

// Adds whole bytes below the valid bits until at least 57 are held. Zero bytes made up after the
// end count in m_overrun; they sit below the real bits, so they are used last.
void LosslessJpegDecoder::refill()
{
    while (m_count <= 56) {
        std::uint64_t byte = 0;
        if (!m_atMarker && m_next < m_end) {
            byte = *m_next++;
            if (byte == 0xFF) {
                // FF 00 is a stuffed FF; FF and anything else is a marker: the data ends.
                if (m_next < m_end && *m_next == 0) {
                    ++m_next;
                } else {
                    m_atMarker = true;
                    byte = 0;
                    m_overrun += 8;
                }
            }
        } else {
            m_overrun += 8;
        }
        m_bits |= byte << (56 - m_count);
        m_count += 8;
    }
}

int LosslessJpegDecoder::longCode(const Table &table, int &length) const
{
    // The fast table has ruled out codes of up to 11 bits, so the search starts at 12, on prefixes
    // of the next 16 bits.
    const int next = int(m_bits >> 48);
    for (length = fastBits + 1; length <= 16; ++length) {
        const int code = next >> (16 - length);
        if (code <= table.lastCode[length] && code >= table.firstCode[length])
            return table.symbols[std::size_t(table.firstSymbol[length] + code - table.firstCode[length])];
    }
    length = 0;
    return 0;
}

inline int LosslessJpegDecoder::difference(const Table &table)
{
    // 32 bits cover the longest code, 16, and the 15 further bits that may follow it.
    if (m_count < 32)
        refill();
    const unsigned entry = table.fast[unsigned(m_bits >> (64 - fastBits))];
    int length = int(entry >> 8);
    int bits = entry & 0xFF;
    if (length == 0) {
        bits = longCode(table, length);
        if (length == 0) {
            // Far more than m_count can reach, so this row and all later ones fail.
            m_overrun = 1 << 20;   // not a code of this table: damaged data
            return 0;
        }
    }
    m_bits <<= length;
    m_count -= length;
    if (bits == 0)
        return 0;
    // Category 16 has no further bits; modulo 65536 its one value is the same with either sign.
    if (bits == 16)
        return -32768;
    if (m_count < bits)
        refill();
    int value = int(m_bits >> (64 - bits));
    m_bits <<= bits;
    m_count -= bits;
    // A clear top bit marks a negative difference: with 3 bits, 101 stays 5, while 010 is 2 - 7 =
    // -5.
    if ((value & (1 << (bits - 1))) == 0)
        value -= (1 << bits) - 1;
    return value;
}

bool LosslessJpegDecoder::decodeRow(std::uint16_t *out)
{
    if (m_row >= m_height)
        return false;
    const unsigned components = m_components;
    for (unsigned c = 0; c < components; ++c) {
        const int diff = difference(*m_componentTables[c]);
        // The first sample of each component builds on the first one of the row above, so rows
        // cannot be skipped or decoded out of order.
        m_firstColumn[c] += diff;
        out[c] = std::uint16_t(m_firstColumn[c]);
    }
    const unsigned samples = samplesPerRow();
    for (unsigned i = components; i < samples; i += components)
        for (unsigned c = 0; c < components; ++c)
            out[i + c] = std::uint16_t(out[i + c - components] + difference(*m_componentTables[c]));
    ++m_row;
    // Bits taken beyond the end of the data mean that the file was cut off.
    return m_overrun <= m_count;
}

} // namespace imaging
