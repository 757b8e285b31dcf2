// SPDX-License-Identifier: GPL-3.0-or-later
#include "iccprofile.h"

#include <lcms2.h>

#include <memory>

namespace imaging {

std::vector<std::uint8_t> srgbIccProfile()
{
    const std::unique_ptr<void, decltype(&cmsCloseProfile)> profile(cmsCreate_sRGBProfile(),
                                                                    &cmsCloseProfile);
    if (!profile)
        return {};
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    // lcms2 stamps the moment of building into the header. A fixed date instead makes
    // the same RAW file convert to the same bytes every time.
    constexpr std::uint16_t created[6] = {2026, 1, 1, 0, 0, 0};
    constexpr std::size_t dateOffset = 24;
    if (bytes.size() < dateOffset + sizeof created)
        return {};
    for (std::size_t i = 0; i < 6; ++i) {
        bytes[dateOffset + 2 * i] = static_cast<std::uint8_t>(created[i] >> 8);
        bytes[dateOffset + 2 * i + 1] = static_cast<std::uint8_t>(created[i] & 0xff);
    }
    return bytes;
}

} // namespace imaging
