// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A camera preview that costs a decoder without end, and a RAW file that carries it:
// for the checks that such a preview costs the fit and never the picture. Toolkit-free,
// for the benchmarks too.

#include <cstdint>
#include <vector>

namespace robustness {

// A progressive JPEG of a flat grey picture whose last refinement scan comes again and
// again: each copy is a few bytes, and each costs a decoder a pass over every block.
std::vector<std::uint8_t> previewBomb(unsigned width, unsigned height, int repeats);

// The RAW file with the given JPEG as the camera's preview; empty for a file that is
// neither a CR2 nor a CRW. A CR2's preview is its first directory's strip, which moves
// to the end of the file; a CRW's is the root heap's entry 0x2007, which moves to just
// before the heap's table.
std::vector<std::uint8_t> withPreview(std::vector<std::uint8_t> raw,
                                      const std::vector<std::uint8_t> &jpeg);

} // namespace robustness
