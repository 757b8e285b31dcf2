// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Turns the developed image into the 8-bit RGB picture that is written: the camera's
// area cut out, turned upright, corrected by hue and tone-mapped.

#include "huecorrection.h"
#include "rawdecoder.h"
#include "tonecurve.h"

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace imaging {

// Leaves new elements uninitialised. Every byte of a picture is written once, by the
// thread that renders its row; zero-filling first would touch each page twice, the
// first time on a single core.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept
    {
    }
    template <typename U>
    void construct(U *element) noexcept(std::is_nothrow_default_constructible<U>::value)
    {
        ::new (static_cast<void *>(element)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U *element, Arguments &&...arguments)
    {
        ::new (static_cast<void *>(element)) U(std::forward<Arguments>(arguments)...);
    }
};

struct RenderedImage {
    unsigned width = 0;
    unsigned height = 0;
    // rows top to bottom, 3 bytes a pixel
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> rgb;
    // the same at 16 bits a channel, for a picture rendered so; rgb is then empty
    std::vector<std::uint16_t, UninitialisedAllocator<std::uint16_t>> rgb16;
};

// The hue correction acts on the developed linear values, before the tone table.
// Throws std::bad_alloc when the picture does not fit in memory.
RenderedImage renderImage(const DevelopedImage &image, const ToneTable &table,
                          const HueCorrection &hue = HueCorrection());
// The same at 16 bits a channel, into rgb16.
RenderedImage renderImage(const DevelopedImage &image, const DeepToneTable &table,
                          const HueCorrection &hue = HueCorrection());

} // namespace imaging
