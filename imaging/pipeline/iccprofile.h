// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

namespace imaging {

// The sRGB ICC profile as lcms2 builds it, ready to embed; empty if lcms2 fails.
std::vector<std::uint8_t> srgbIccProfile();

} // namespace imaging
