/*
 * Serialises Little CMS's built-in sRGB profile into a byte vector; an empty vector means that
 * creating or saving it failed.
 */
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
    // With a null buffer the call only reports the size needed.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return {};
    bytes.resize(size);
    return bytes;
}

} // namespace imaging
