// SPDX-License-Identifier: GPL-3.0-or-later
#include "lookaheadswitch.h"

#include "velloran/imaging.h"

#include <atomic>

namespace {

std::atomic<bool> enabled{true};

} // namespace

// The symbol of imaging::planConversions(const PlannedConversion *, std::size_t,
// std::uint32_t) as the linker knows it; CMakeLists.txt names the same one.
extern "C" imaging::Error __real__ZN7imaging15planConversionsEPKNS_17PlannedConversionEmj(
        const imaging::PlannedConversion *conversions, std::size_t count, std::uint32_t maxJobs);

extern "C" imaging::Error __wrap__ZN7imaging15planConversionsEPKNS_17PlannedConversionEmj(
        const imaging::PlannedConversion *conversions, std::size_t count, std::uint32_t maxJobs)
{
    if (!enabled)
        return imaging::Error::Ok;
    return __real__ZN7imaging15planConversionsEPKNS_17PlannedConversionEmj(conversions, count,
                                                                           maxJobs);
}

namespace testsupport {

void setLookAheadEnabled(bool on)
{
    enabled = on;
}

bool lookAheadEnabled()
{
    return enabled;
}

} // namespace testsupport
