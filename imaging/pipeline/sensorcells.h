// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A reduced copy of the sensor data: camera colour means of square cells, taken before
// any development with the very black and white levels the development uses, so that
// what is chosen on the cells is what the developed picture shows.

#include "unsetallocator.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace imaging {

// Camera multipliers by LibRaw's colour index, green at 1. A three-colour sensor's
// slot 3 (its second green) holds green's; a four-colour sensor's, its fourth colour's.
using CameraMultipliers = std::array<double, 4>;

// The sensor values of a mosaic sensor as LibRaw unpacked them.
struct SensorView {
    const std::uint16_t *raw = nullptr;
    std::size_t pitch = 0;                   // values per row of raw
    unsigned left = 0, top = 0;              // the visible area
    unsigned width = 0, height = 0;
    unsigned colours = 3;                    // 4: the fourth colour is a colour of its own
    // LibRaw's colour index (0..3) and whole black level of each site; the pattern
    // repeats within 16 rows and 2 columns.
    std::uint8_t colour[16][2] = {};
    unsigned black[16][2] = {};
    unsigned nominalWhite = 0;               // the file's white level, above the common black
    float adjustMaximumThreshold = 0.75f;    // LibRaw's adjust_maximum_thr
    unsigned brightest = 0;                  // brightestValue() where found already, else 0
};

// The smallest black level of any site: the part LibRaw takes off the white level too.
unsigned commonBlack(const SensorView &view);

// The brightest value above its site's black anywhere in the visible area, as LibRaw
// finds it while copying the sensor data. On all usable cores.
unsigned brightestValue(const SensorView &view);

// The white level both the cells and the development take, above the common black:
// LibRaw's adjust_maximum takes a brightest value a little below the nominal white
// level for the sensor's real white.
unsigned whiteLevel(const SensorView &view);

struct CameraCells {
    unsigned width = 0;      // cells
    unsigned height = 0;
    unsigned cellSize = 0;   // developed pixels per cell side
    unsigned colours = 3;
    // Means by colour index, black taken off, 1 at the white level, no white balance;
    // a three-colour sensor's second green counts as green and its slot 3 stays 0.
    // resize() leaves new cells unset; assign() what must start at a value.
    std::vector<std::array<float, 4>, UnsetAllocator<std::array<float, 4>>> camera;
    std::vector<std::uint8_t, UnsetAllocator<std::uint8_t>> clipped;   // 1: a pixel of the cell reached the white level
};

// Cell means over cells of cellSize (even) pixels; empty where the view is too small.
// Throws std::bad_alloc or std::system_error.
CameraCells cellMeans(const SensorView &view, unsigned cellSize);

} // namespace imaging
