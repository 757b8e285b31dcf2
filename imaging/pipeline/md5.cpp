// SPDX-License-Identifier: GPL-3.0-or-later
#include "md5.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace imaging {

namespace {

// Computes an MD5 digest in memory: md5Hex pads a copy of the input to whole 64-byte blocks and
// passes them in order to digestBlock, which folds each into one four-word state. Every block
// starts from the state the previous one left, so their order matters. Empty input still makes one
// block, of padding alone.
std::uint32_t rotateLeft(std::uint32_t value, unsigned bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// RFC 1321.
void digestBlock(const unsigned char *block, std::array<std::uint32_t, 4> &state)
{
    static const unsigned shifts[64] = {
        7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
    };
    // Built once, on the first call; entry 0 comes from sin(1), in radians, and is 0xd76aa478.
    static const std::array<std::uint32_t, 64> sines = [] {
        std::array<std::uint32_t, 64> table{};
        for (unsigned i = 0; i < 64; ++i)
            table[i] = std::uint32_t(std::floor(std::abs(std::sin(double(i + 1))) * 4294967296.0));
        return table;
    }();
    std::uint32_t words[16];
    // Low byte first, whatever the machine's byte order; the casts keep a top byte of 0x80 or more
    // from overflowing a signed int.
    for (unsigned i = 0; i < 16; ++i)
        words[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8
            | std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t f;
        unsigned g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // Holds the old d, since d is overwritten before a takes it.
        const std::uint32_t next = d;
        d = c;
        c = b;
        b = b + rotateLeft(a + f + sines[i] + words[g], shifts[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

std::string md5Hex(const std::string &bytes)
{
    std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::string padded = bytes;
    padded += char(0x80);
    // 55 bytes need no zeros here; 56 bytes run on to 120 and so take a second block.
    while (padded.size() % 64 != 56)
        padded += char(0);
    // Counts the input alone, without the padding.
    const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
    for (unsigned i = 0; i < 8; ++i)
        padded += char((bits >> (8 * i)) & 0xFF);
    for (std::size_t at = 0; at < padded.size(); at += 64)
        digestBlock(reinterpret_cast<const unsigned char *>(padded.data()) + at, state);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Low byte first again: a word 0x67452301 prints as 01234567.
    for (const std::uint32_t word : state)
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned byte = (word >> (8 * i)) & 0xFF;
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
    return hex;
}

} // namespace imaging
