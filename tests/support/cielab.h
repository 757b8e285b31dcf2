// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// CIE L*a*b* of 8-bit sRGB values (D65), for judging colour as the eye does; toolkit-free,
// for the benchmarks too.

namespace colour {

struct Lab {
    double l, a, b;
};

// rgb in 0..255, possibly fractional (a block mean).
Lab labOf(const double rgb[3]);

} // namespace colour
