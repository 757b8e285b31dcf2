// SPDX-License-Identifier: GPL-3.0-or-later
// The fit of the rendering to a camera's preview, on made-up sensor cells and previews:
// what it must reproduce, and the odd previews it must not follow.

#include "bayerdevelopment.h"
#include "previewfit.h"
#include "rendering.h"
#include "sensorcells.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

using namespace imaging;

// Lets Qt Test hold a FitOutcome in a data column and QFETCH read it back.
Q_DECLARE_METATYPE(imaging::FitOutcome)

namespace imaging {
// QCOMPARE finds this by the argument's namespace, so it has to stay in imaging. Qt Test frees the
// text with delete[], which is why a qstrdup copy is returned.
char *toString(FitOutcome outcome)
{
    return qstrdup(fitOutcomeText(outcome));
}
} // namespace imaging

namespace {

// The sizes hang together: 240x160 cells of 4x4 raw values make a sensor of 960x640, and the
// preview of 120x80 then has 8 raw values to a pixel each way. The patches, 8 cells wide and high,
// need both cell counts to be multiples of 8.
constexpr unsigned cellsWide = 240, cellsHigh = 160, cellSize = 4;
// Each preview pixel covers 2x2 cells, the whole frame.
constexpr unsigned previewWide = cellsWide / 2, previewHigh = cellsHigh / 2;

// A LibRaw-like camera matrix: rows sum to 1.
CameraColour cameraColour(bool asShotRecorded)
{
    CameraColour colour;
    // As each row sums to 1, a balanced grey stays grey: the second row gives -0.05 + 1.54 - 0.49
    // = 1.
    colour.cameraToSrgb = {{{1.51, -0.58, 0.07}, {-0.05, 1.54, -0.49}, {0.07, -0.48, 1.41}}};
    colour.daylight = {{2.1, 1, 1.06}};
    // Without a record the as-shot balance holds the daylight one, so tests can develop with
    // asShot in either case.
    colour.asShot = asShotRecorded ? CameraMultipliers{{1.9, 1, 1.3}} : colour.daylight;
    colour.asShotRecorded = asShotRecorded;
    return colour;
}

// Patches of random colours over a brightness ramp: something to register on, and
// every level and hue the fit needs.
CameraCells scene(std::uint32_t seed = 7, double brightness = 0.5)
{
    CameraCells cells;
    cells.width = cellsWide;
    cells.height = cellsHigh;
    cells.cellSize = cellSize;
    cells.camera.resize(cellsWide * cellsHigh);
    cells.clipped.assign(cells.camera.size(), 0);
    // The same seed gives the same patches on each run, and another seed gives a picture that does
    // not match this one.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0.05f, 1.0f);
    // 30 by 20 patches of 8x8 cells cover the frame. Cell (100, 60) belongs to patch 7 * 30 + 12 =
    // 222.
    std::vector<std::array<float, 3>> patches(30 * 20);
    for (auto &patch : patches)
        patch = {level(random), level(random), level(random)};
    for (unsigned y = 0; y < cellsHigh; ++y)
        for (unsigned x = 0; x < cellsWide; ++x) {
            const auto &patch = patches[(y / 8) * 30 + x / 8];
            // The ramp runs from a tenth of brightness at the left edge to almost all of it at the
            // right. Dividing by the daylight multipliers below means that balancing with them
            // gives back patch times ramp.
            const float ramp = float(brightness * (0.1 + 0.9 * x / double(cellsWide)));
            // Camera RGB as the sensor sees a patch under daylight.
            cells.camera[y * cellsWide + x] = {patch[0] * ramp / 2.1f, patch[1] * ramp,
                                            patch[2] * ramp / 1.06f};
        }
    return cells;
}

using Look = std::function<std::array<double, 3>(std::array<double, 3>)>;

// The preview a camera with the given rendering would make of a scene whose cell i has
// the linear colour linearAt(i).
PreviewImage previewOfScene(const std::function<std::array<double, 3>(std::size_t)> &linearAt,
                            const Look &render)
{
    PreviewImage preview;
    preview.width = previewWide;
    preview.height = previewHigh;
    preview.rgb.resize(previewWide * previewHigh * 3);
    for (unsigned v = 0; v < previewHigh; ++v)
        for (unsigned u = 0; u < previewWide; ++u) {
            // The four cells are averaged while still linear and rendered afterwards. Rendering
            // first would give other values at the patches' edges, because the look is not linear.
            std::array<double, 3> sum = {0, 0, 0};
            for (unsigned dy = 0; dy < 2; ++dy)
                for (unsigned dx = 0; dx < 2; ++dx) {
                    // Preview pixel (60, 10) takes the cells of columns 120 and 121 in rows 20 and
                    // 21.
                    const auto linear = linearAt((v * 2 + dy) * cellsWide + u * 2 + dx);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += linear[c] / 4;
                }
            // The look may return values outside 0 to 1. They are clamped before the conversion to
            // a byte, so a channel that is too bright becomes 255 and does not wrap.
            const auto out = render(sum);
            for (int c = 0; c < 3; ++c)
                preview.rgb[(v * previewWide + u) * 3 + c] =
                    std::uint8_t(std::lround(std::clamp(out[c], 0.0, 1.0) * 255));
        }
    return preview;
}

// The same of the cells, developed with the given balance.
PreviewImage previewOf(const CameraCells &cells, const CameraColour &colour,
                       const CameraMultipliers &balance, const Look &render)
{
    // The cells are developed with the caller's balance, so one set of cells can be seen as the
    // camera balanced them or as a fit did.
    return previewOfScene([&](std::size_t i) { return developedColour(cells.camera[i], colour, balance); },
                          render);
}

// By default brighter, with more contrast and more saturation than the standard rendering.
std::array<double, 3> cameraLook(std::array<double, 3> linear, double gain = 1.6, double saturation = 1.25)
{
    const double l = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
        // Each channel is moved away from the luminance l. With the default 1.25, a channel 0.2
        // above it ends 0.25 above; one far below could turn negative, hence the floor at 0.
        const double saturated = std::max(0.0, l + saturation * (linear[c] - l));
        const double t = srgbEncode(std::min(1.0, gain * saturated));
        // The sine is zero at 0, 0.5 and 1, so black, middle and white stay put. The slope never
        // falls below 1 - 0.12 * pi, about 0.62, so a brighter input still gives a brighter
        // output.
        out[c] = t + 0.12 * std::sin(2 * M_PI * t) * 0.5;
    }
    return out;
}

// A camera that turns its blues toward cyan and leaves every other hue: green gains
// turn times how far blue stands above the other two. No matrix does that, as it would
// move the reds and greens too.
std::array<double, 3> blueTurned(std::array<double, 3> linear, double turn)
{
    // With a turn of 0.3, {0.1, 0.2, 0.6} has blue 0.4 above the larger of the others, and green
    // rises by 0.12 to 0.32. The gain starts from 0 where blue ceases to lead, so the look has no
    // jump there.
    linear[1] += turn * std::max(0.0, linear[2] - std::max(linear[0], linear[1]));
    return linear;
}

// Patches whose channels lie within spread of each other (relative to their level),
// over the same ramp as scene().
CameraCells sceneOfChroma(double spread, std::uint32_t seed = 7)
{
    // Taken from scene() for its sizes and its clipping flags; the loop below replaces each
    // colour.
    CameraCells cells = scene(seed);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0.1f, 0.9f), offset(-0.5f, 0.5f);
    std::vector<std::array<float, 3>> patches(30 * 20);
    for (auto &patch : patches) {
        const float grey = level(random);
        // A spread of 0.1 puts each channel within 5 per cent of the patch's grey, since the
        // offset runs from -0.5 to 0.5.
        for (float &channel : patch)
            channel = std::clamp(grey * (1 + float(spread) * offset(random)), 0.02f, 1.0f);
    }
    for (unsigned y = 0; y < cellsHigh; ++y)
        for (unsigned x = 0; x < cellsWide; ++x) {
            const auto &patch = patches[(y / 8) * 30 + x / 8];
            // The 0.5 is scene()'s default brightness and has to follow it for the two ramps to
            // agree.
            const float ramp = float(0.5 * (0.1 + 0.9 * x / double(cellsWide)));
            cells.camera[y * cellsWide + x] = {patch[0] * ramp / 2.1f, patch[1] * ramp, patch[2] * ramp / 1.06f};
        }
    return cells;
}

// Mean difference in 8-bit levels between the rendering and the preview over the
// preview's pixels whose blue stands well above their red and green and that have no
// channel clipped at either end.
double blueError(const RenderingFit &fit, const CameraCells &cells, const CameraColour &colour,
                 const PreviewImage &preview)
{
    // Our picture goes through the same averaging and rounding as the preview, so what remains
    // between them is the rendering and the balance.
    const PreviewImage ours = previewOf(cells, colour, fit.whiteBalance,
                                        [&](std::array<double, 3> linear) { return renderedColour(fit, linear); });
    double sum = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < preview.rgb.size(); i += 3) {
        const std::uint8_t *p = &preview.rgb[i];
        // Blue has to lead by 40 levels or more. {100, 120, 165} counts, while {100, 130, 165}
        // does not.
        if (p[2] < std::max(p[0], p[1]) + 40 || *std::max_element(p, p + 3) >= 250 || *std::min_element(p, p + 3) <= 5)
            continue;
        for (int c = 0; c < 3; ++c)
            sum += std::abs(double(ours.rgb[i + c]) - double(p[c]));
        count += 3;
    }
    // With no blue pixel found the result is 0. The caller's strict comparison of the corrected
    // error with 0.7 times the uncorrected one then fails, so an empty sample cannot pass.
    return count ? sum / count : 0;
}

// Mean and largest difference, in 8-bit levels, between the fitted rendering of the
// cells and the preview, over the preview's pixels with no channel clipped at either end.
void compareWithPreview(const RenderingFit &fit, const CameraCells &cells,
                        const CameraColour &colour, const PreviewImage &preview, double &mean,
                        double &largest)
{
    // Rendered under the balance the fit chose, not the recorded one, because the fitted matrix
    // and curve belong to that balance.
    const PreviewImage ours = previewOf(cells, colour, fit.whiteBalance,
                                        [&](std::array<double, 3> linear) { return renderedColour(fit, linear); });
    double sum = 0;
    largest = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < preview.rgb.size(); i += 3) {
        // A channel at either end gives no more than a bound on the colour the look produced, so
        // the whole pixel is left out.
        if (*std::max_element(&preview.rgb[i], &preview.rgb[i] + 3) >= 250
            || *std::min_element(&preview.rgb[i], &preview.rgb[i] + 3) <= 5)
            continue;
        for (int c = 0; c < 3; ++c) {
            const double d = std::abs(double(ours.rgb[i + c]) - double(preview.rgb[i + c]));
            sum += d;
            largest = std::max(largest, d);
            ++count;
        }
    }
    mean = sum / count;
}


// A mosaic sensor made up for the fit: patches over a ramp, as linear sRGB, seen
// through a camera's response and recorded as raw values above a black level.
struct SyntheticSensor {
    // Owns the values that view.raw points at. Moving the struct keeps that pointer good, but a
    // copy's view would still point into the original.
    std::vector<std::uint16_t> raw;
    SensorView view;
    CameraColour colour;
    unsigned brightest = 0;                      // above black
    std::vector<std::array<double, 3>> scene;    // linear sRGB of each cell
};

constexpr unsigned sensorWide = cellsWide * cellSize, sensorHigh = cellsHigh * cellSize;
// Raw values include the black level: the range above it is 4095 - 128 = 3967, which becomes the
// view's nominal white.
constexpr unsigned sensorBlack = 128, sensorWhite = 4095;

// The least-squares inverse of a response of n colours: (A'A)^-1 A'.
CameraMatrix pseudoInverse(const std::vector<std::array<double, 3>> &a)
{
    // This is A'A, a 3x3 matrix however many colours the sensor has, so three and four colours
    // share the code below.
    double m[3][3] = {};
    for (const auto &row : a)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] += row[i] * row[j];
    // The three columns of the response must be independent, or this is 0 and the division below
    // has no meaning.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
        - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    double inverse[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Taking the indices cyclically yields the cofactors with their signs already right,
            // and exchanging i and j transposes them, as an inverse needs. For i = j = 0 this is
            // (m11 * m22 - m12 * m21) / det.
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inverse[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
        }
    // Starts at zero because the products are added up. With three colours the result is the plain
    // inverse of the response.
    CameraMatrix result{};
    for (int i = 0; i < 3; ++i)
        for (std::size_t c = 0; c < a.size(); ++c)
            for (int k = 0; k < 3; ++k)
                result[i][c] += inverse[i][k] * a[c][k];
    return result;
}

// fourColours: a CMYG sensor (cyan and yellow on one row, green and magenta on the
// next, swapped every other pair of rows), else RGGB. The scene's brightest value lies
// at brightestShare of the white level.
SyntheticSensor syntheticSensor(bool fourColours, double brightestShare)
{
    SyntheticSensor sensor;
    // Camera colour of linear sRGB, by LibRaw's colour index.
    const std::vector<std::array<double, 3>> response = fourColours
        ? std::vector<std::array<double, 3>>{{0.15, 0.75, 0.8}, {0.85, 0.3, 0.7}, {0.8, 0.85, 0.1}, {0.15, 0.6, 0.1}}
        : std::vector<std::array<double, 3>>{{0.8, 0.25, 0.05}, {0.2, 0.9, 0.25}, {0.05, 0.3, 0.85}};
    const std::size_t colours = response.size();
    // As shot: what makes grey equal in every colour, green (index 1) at 1.
    CameraColour &colour = sensor.colour;
    colour.colours = unsigned(colours);
    colour.asShotRecorded = true;
    // An entry for a colour the sensor lacks stays at 1, so it can neither be zero nor become the
    // smallest multiplier here.
    colour.asShot = {1, 1, 1, 1};
    // A grey of 1 gives each colour the sum of its row. On the RGGB sensor the sums are 1.1, 1.35
    // and 1.2, so red is multiplied by 1.35 / 1.1 = 1.227 and blue by 1.125.
    const double greenSum = response[1][0] + response[1][1] + response[1][2];
    for (std::size_t c = 0; c < colours; ++c)
        colour.asShot[c] = greenSum / (response[c][0] + response[c][1] + response[c][2]);
    colour.daylight = colour.asShot;
    // The matrix has to undo the response as it stands after balancing, and the balancing divides
    // by the smallest multiplier. Inverting the bare response would apply the balance twice over.
    double smallest = colour.asShot[0];
    for (std::size_t c = 1; c < colours; ++c)
        smallest = std::min(smallest, colour.asShot[c]);
    std::vector<std::array<double, 3>> balanced = response;
    for (std::size_t c = 0; c < colours; ++c)
        for (double &v : balanced[c])
            v *= colour.asShot[c] / smallest;
    colour.cameraToSrgb = pseudoInverse(balanced);

    SensorView &view = sensor.view;
    view.width = sensorWide;
    view.height = sensorHigh;
    view.pitch = sensorWide;
    view.colours = unsigned(colours);
    for (unsigned row = 0; row < 16; ++row)
        for (unsigned column = 0; column < 2; ++column) {
            const unsigned site = (row & 1) * 2 + column;   // C Y / G M, or R G / G2 B
            // Flipping the lowest bit exchanges the two columns in rows 2 and 3 of each four. The
            // CMYG colour indices then read 0 2, 3 1, 2 0 and 1 3 down the rows, a pattern that
            // divides the 16 rows evenly.
            const unsigned swapped = fourColours && (row & 2) ? site ^ 1 : site;
            // The second green of the RGGB pattern has index 3, although the view says three
            // colours. Code that looks up a response by this index has to allow for it.
            view.colour[row][column] = std::uint8_t(fourColours ? std::array<unsigned, 4>{0, 2, 3, 1}[swapped]
                                                                : std::array<unsigned, 4>{0, 1, 3, 2}[site]);
            view.black[row][column] = sensorBlack;
        }
    view.nominalWhite = sensorWhite - sensorBlack;

    std::mt19937 random(11);
    std::uniform_real_distribution<double> level(0.05, 1.0);
    std::vector<std::array<double, 3>> patches(30 * 20);
    for (auto &patch : patches)
        patch = {level(random), level(random), level(random)};
    sensor.scene.resize(cellsWide * cellsHigh);
    // The highest raw response of any colour to any cell, before balancing. It fixes the scale
    // below, so that this value lands on the share asked for.
    double top = 0;
    for (unsigned y = 0; y < cellsHigh; ++y)
        for (unsigned x = 0; x < cellsWide; ++x) {
            const double ramp = 0.1 + 0.9 * x / double(cellsWide);
            for (int c = 0; c < 3; ++c)
                sensor.scene[y * cellsWide + x][c] = patches[(y / 8) * 30 + x / 8][c] * ramp;
            for (const auto &r : response)
                top = std::max(top, r[0] * sensor.scene[y * cellsWide + x][0]
                                        + r[1] * sensor.scene[y * cellsWide + x][1]
                                        + r[2] * sensor.scene[y * cellsWide + x][2]);
        }
    // A share of 0.835 puts the brightest value near 0.835 * 3967 = 3312 above black, and a share
    // of 0.6 near 2380.
    const double scale = brightestShare * view.nominalWhite / top;
    sensor.raw.resize(std::size_t(sensorWide) * sensorHigh);
    for (unsigned y = 0; y < sensorHigh; ++y)
        for (unsigned x = 0; x < sensorWide; ++x) {
            const auto &linear = sensor.scene[(y / cellSize) * cellsWide + x / cellSize];
            const unsigned c = view.colour[y & 15][x & 1];
            // Index 3 on a three-colour sensor is the second green and takes the response of index
            // 1.
            const auto &r = response[c < colours ? c : 1];
            const unsigned value = unsigned(std::lround((r[0] * linear[0] + r[1] * linear[1] + r[2] * linear[2]) * scale));
            // Recorded after rounding and above black, as the white level chosen in
            // developedPreviewPixels() is compared with it.
            sensor.brightest = std::max(sensor.brightest, value);
            sensor.raw[std::size_t(y) * sensorWide + x] = std::uint16_t(sensorBlack + value);
        }
    // Set last, once the vector has its final size; resizing it afterwards could leave the view
    // pointing at freed memory.
    view.raw = sensor.raw.data();
    return sensor;
}

// The linear sRGB the development makes of the sensor with the given balance, as
// means over each preview pixel (8x8 sensor values). A Bayer sensor goes through our
// development; a four-colour one through LibRaw's sums: each colour's mean above black,
// scaled by its multiplier over the smallest and the white level LibRaw takes, clipped,
// and the camera matrix.
std::vector<std::array<double, 3>> developedPreviewPixels(const SyntheticSensor &sensor,
                                                          const WhiteBalance &balance)
{
    // Eight raw values a side, the part of the sensor that one preview pixel covers.
    const unsigned side = 2 * cellSize;
    std::vector<std::array<double, 3>> pixels(previewWide * previewHigh, {0, 0, 0});
    if (sensor.view.colours == 3) {
        BayerMosaic mosaic;
        mosaic.raw = sensor.raw.data();
        mosaic.rawPitch = sensorWide;
        mosaic.width = sensorWide;
        mosaic.height = sensorHigh;
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 2; ++column) {
                // The first two rows of the view's sixteen are enough, because the RGGB pattern
                // repeats after two.
                mosaic.site[row][column] = sensor.view.colour[row][column];
                mosaic.black[row][column] = sensorBlack;
            }
        mosaic.white = sensorWhite;
        mosaic.commonBlack = sensorBlack;
        float matrix[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                matrix[i][j] = float(sensor.colour.cameraToSrgb[i][j]);
        // The development returns one pixel for each raw value. The loop below adds a 64th of
        // each, scaled from 65535 to 1, to the preview pixel it lies in, which gives the mean.
        const DevelopedPixels developed = developBayer(mosaic, balance, matrix);
        for (unsigned y = 0; y < sensorHigh; ++y)
            for (unsigned x = 0; x < sensorWide; ++x)
                for (int c = 0; c < 3; ++c)
                    pixels[(y / side) * previewWide + x / side][c] +=
                        developed.pixels[std::size_t(y) * sensorWide + x][c] / 65535.0 / (side * side);
        return pixels;
    }
    // Above three quarters of nominal white, about 2975, the brightest value itself serves as
    // white. The CMYG row's 0.835 share reaches some 3312, so there white is that value and not
    // 3967.
    const double white = sensor.brightest > 0.75 * sensor.view.nominalWhite ? sensor.brightest
                                                                            : sensor.view.nominalWhite;
    const float smallest = *std::min_element(balance.multipliers, balance.multipliers + 4);
    for (unsigned v = 0; v < previewHigh; ++v)
        for (unsigned u = 0; u < previewWide; ++u) {
            // Each 8x8 block holds each of the four colours 16 times, so no count below is zero.
            double sum[4] = {0, 0, 0, 0}, count[4] = {0, 0, 0, 0};
            for (unsigned y = v * side; y < (v + 1) * side; ++y)
                for (unsigned x = u * side; x < (u + 1) * side; ++x) {
                    const unsigned c = sensor.view.colour[y & 15][x & 1];
                    sum[c] += sensor.raw[std::size_t(y) * sensorWide + x] - double(sensorBlack);
                    count[c] += 1;
                }
            for (int i = 0; i < 3; ++i) {
                // Each colour is clipped at 1 before the matrix and the result clamped after it.
                // Clipping only at the end would let a balanced colour above white spill into the
                // other channels.
                double linear = 0;
                for (int c = 0; c < 4; ++c)
                    linear += sensor.colour.cameraToSrgb[i][c]
                        * std::min(1.0, sum[c] / count[c] / white * balance.multipliers[c] / smallest);
                pixels[v * previewWide + u][i] = std::clamp(linear, 0.0, 1.0);
            }
        }
    return pixels;
}

// Compares exactly, as a refused fit should hold the very values defaultRendering() computes from
// the same input. The white balance is not looked at; the caller checks it.
bool isDefault(const RenderingFit &fit, const CameraColour &colour, const CameraCells &cells)
{
    const RenderingFit standard = defaultRendering(colour, cells);
    return fit.curve == standard.curve && fit.exposureGain == standard.exposureGain
        && fit.matrix == identityColourMatrix();
}

} // namespace

// The tests share no state. Each makes cells and a preview with a known look, passes both to
// fitRendering() or calls defaultRendering(), and checks the fit's values or what renderedColour()
// makes of them. Two go beyond that: one carries the fit through the development of a synthetic
// sensor, the other through renderImage(). Random data comes from fixed seeds, so a failure can be
// repeated.
class TestPreviewFit : public QObject
{
    Q_OBJECT

private slots:
    void aGreyRampStaysInOrderAndNeutral_data()
    {
        // Applied to the linear colour of the preview. The last row's gain has no effect, as its
        // preview is not given to the fit.
        QTest::addColumn<double>("previewGain");
        QTest::addColumn<bool>("withPreview");
        QTest::newRow("fitted to a bright preview") << 2.5 << true;
        QTest::newRow("fitted to a dark preview") << 0.5 << true;
        QTest::newRow("without a preview") << 1.0 << false;
    }

    void aGreyRampStaysInOrderAndNeutral()
    {
        QFETCH(double, previewGain);
        QFETCH(bool, withPreview);
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            std::array<double, 3> out{};
            for (int c = 0; c < 3; ++c)
                out[c] = srgbEncode(std::min(1.0, previewGain * l[c]));
            return out;
        });
        const RenderingFit fit = withPreview ? fitRendering(cells, colour, preview) : defaultRendering(colour);
        QCOMPARE(fit.outcome, withPreview ? FitOutcome::Fitted : FitOutcome::NoPreview);

        // Below any output, so that the first step always passes the comparison.
        double previous = -1;
        // Counting in whole numbers reaches 1 exactly; adding 0.001 a thousand times might not.
        for (int step = 0; step <= 1000; ++step) {
            const double grey = step / 1000.0;
            const auto out = renderedColour(fit, {grey, grey, grey});
            QVERIFY2(out[1] >= previous, qPrintable(QString("at %1").arg(grey)));
            // Half an 8-bit level, a cast too small to matter in the picture as it is written.
            QVERIFY(std::abs(out[0] - out[1]) < 0.5 / 255 && std::abs(out[2] - out[1]) < 0.5 / 255);
            previous = out[1];
        }
        // Black may be lifted a little, by up to about 15 levels, but white has to come out at 1.
        QVERIFY(renderedColour(fit, {0, 0, 0})[1] < 0.06);
        QCOMPARE(renderedColour(fit, {1, 1, 1})[1], 1.0);
    }

    void aFitReproducesThePreview_data()
    {
        QTest::addColumn<bool>("standardLook");
        QTest::addColumn<bool>("asShotRecorded");
        QTest::newRow("a preview identical to our standard rendering") << true << true;
        QTest::newRow("a brighter, more saturated camera look") << false << true;
        QTest::newRow("a camera look without a recorded balance") << false << false;
    }

    void aFitReproducesThePreview()
    {
        QFETCH(bool, standardLook);
        QFETCH(bool, asShotRecorded);
        const CameraColour colour = cameraColour(asShotRecorded);
        const CameraCells cells = scene();
        // The camera balanced for the scene's daylight; without a record we start elsewhere.
        const CameraColour camera = cameraColour(true);
        // The preview is always balanced for daylight. In the row without a record, the fit is
        // given other multipliers and has to find these.
        const CameraMultipliers cameraBalance = colour.daylight;
        const RenderingFit standard = defaultRendering(camera);
        const PreviewImage preview = previewOf(cells, camera, cameraBalance, [&](std::array<double, 3> l) {
            return standardLook ? renderedColour(standard, l) : cameraLook(l);
        });
        // A copy, so that the balance handed to the fit can differ from the one that made the
        // preview.
        CameraColour given = colour;
        if (!asShotRecorded)
            given.daylight = {{1.6, 1, 1.4}};   // a poor guess to start the balance from
        given.asShot = asShotRecorded ? cameraBalance : given.daylight;

        const RenderingFit fit = fitRendering(cells, given, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        QVERIFY2(fit.registration > 0.9, qPrintable(QString::number(fit.registration)));
        // Both were made to cover the same frame, so the offset found should be nearly 0. Less
        // than one cell of 4 raw values is allowed.
        QVERIFY(std::abs(fit.previewLeft) < cellSize && std::abs(fit.previewTop) < cellSize);
        // The true scale is 8 raw values to a preview pixel. An error of 0.05 adds up to 6 raw
        // values over the 120 pixels of the width.
        QVERIFY(std::abs(fit.previewScale - 2.0 * cellSize) < 0.05);
        // A recorded balance must come back unchanged. Without one the fit starts with red 24 per
        // cent too low and blue 32 per cent too high, and has to end within 5 per cent of both.
        if (asShotRecorded)
            QCOMPARE(fit.whiteBalance, cameraBalance);
        else
            QVERIFY2(std::abs(fit.whiteBalance[0] / 2.1 - 1) < 0.05 && std::abs(fit.whiteBalance[2] / 1.06 - 1) < 0.05,
                     qPrintable(QString("%1 %2").arg(fit.whiteBalance[0]).arg(fit.whiteBalance[2])));

        double mean = 0, largest = 0;
        compareWithPreview(fit, cells, given, preview, mean, largest);
        QVERIFY2(mean < 4 && largest < 64,
                 qPrintable(QString("mean %1, largest %2 levels").arg(mean).arg(largest)));
        // Shows that there was something to fit: the default has to be more than three times as
        // far off. For the standard look the default is already right, so the check would make no
        // sense there.
        if (!standardLook) {
            double unfitted = 0;
            compareWithPreview(defaultRendering(given), cells, given, preview, unfitted, largest);
            QVERIFY2(unfitted > 3 * mean, qPrintable(QString("unfitted %1 levels").arg(unfitted)));
        }
    }

    void aFitOnTheSensorsCellsMatchesItsDevelopment_data()
    {
        QTest::addColumn<bool>("fourColours");
        // The shares lie on either side of the three quarters at which developedPreviewPixels()
        // changes its white level for the four-colour sensor.
        QTest::addColumn<double>("brightestShare");
        QTest::newRow("an RGGB sensor") << false << 0.6;
        QTest::newRow("an RGGB sensor whose brightest value is well below its white level") << false << 0.835;
        QTest::newRow("a CMYG sensor whose brightest value is well below its white level") << true << 0.835;
    }

    void aFitOnTheSensorsCellsMatchesItsDevelopment()
    {
        QFETCH(bool, fourColours);
        QFETCH(double, brightestShare);
        const SyntheticSensor sensor = syntheticSensor(fourColours, brightestShare);
        // Reduces the 960x640 raw values to the 240x160 cells that the scene was drawn on.
        const CameraCells cells = cellMeans(sensor.view, cellSize);
        QCOMPARE(cells.width, cellsWide);
        QCOMPARE(cells.colours, fourColours ? 4u : 3u);
        // Made from the scene's own linear colours, not from the raw values, so the fit is held to
        // the true colours and not to a picture that shares the sensor's errors.
        const PreviewImage preview = previewOfScene([&](std::size_t i) { return sensor.scene[i]; },
                                                    [](std::array<double, 3> l) { return cameraLook(l); });

        const RenderingFit fit = fitRendering(cells, sensor.colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        const WhiteBalance balance = developmentBalance(fit);
        // The development keeps its multipliers as floats, so the expected value is rounded to
        // float as well before the two are compared.
        for (unsigned c = 0; c < sensor.colour.colours; ++c)
            QCOMPARE(double(balance.multipliers[c]), double(float(sensor.colour.asShot[c])));

        // What is written is the development rendered as the fit chose: it must look
        // like the camera's preview.
        const auto developed = developedPreviewPixels(sensor, balance);
        double sum = 0, largest = 0;
        unsigned count = 0;
        for (std::size_t i = 0; i < developed.size(); ++i) {
            // Both pictures are stored row by row at the preview's size, so pixel i of one lies at
            // byte 3 * i of the other.
            const std::uint8_t *target = &preview.rgb[i * 3];
            if (*std::max_element(target, target + 3) >= 250 || *std::min_element(target, target + 3) <= 5)
                continue;
            const auto out = renderedColour(fit, developed[i]);
            for (int c = 0; c < 3; ++c) {
                // The rendered value is left unrounded, so the difference includes up to half a
                // level from the preview's own rounding.
                const double d = std::abs(out[c] * 255 - target[c]);
                sum += d;
                largest = std::max(largest, d);
                ++count;
            }
        }
        // Three channels are counted for a pixel, so this asks for more than a third of the 9600
        // pixels and keeps the mean from resting on a handful.
        QVERIFY(count > developed.size());
        // The demosaicing's colour at the patches' edges is no concern here.
        QVERIFY2(sum / count < 3 && largest < 80,
                 qPrintable(QString("mean %1, largest %2 levels").arg(sum / count).arg(largest)));
    }

    void anOddPreviewFallsBackToTheDefault_data()
    {
        // Selects the preview in the switch. 0 falls to the default branch, which leaves the
        // preview empty.
        QTest::addColumn<int>("kind");
        QTest::addColumn<FitOutcome>("outcome");
        QTest::newRow("no preview at all") << 0 << FitOutcome::NoPreview;
        QTest::newRow("a tiny preview") << 1 << FitOutcome::PreviewTooSmall;
        QTest::newRow("an almost uniform preview") << 2 << FitOutcome::PreviewUniform;
        QTest::newRow("a preview that is mostly clipped") << 3 << FitOutcome::TooFewBlocks;
        QTest::newRow("a preview of another picture") << 4 << FitOutcome::NotRegistered;
    }

    void anOddPreviewFallsBackToTheDefault()
    {
        QFETCH(int, kind);
        QFETCH(FitOutcome, outcome);
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        auto standardLook = [&](std::array<double, 3> l) { return renderedColour(defaultRendering(colour), l); };
        PreviewImage preview;
        switch (kind) {
        case 1:
            preview.width = 40;
            preview.height = 26;
            // Every seventh byte is raised, and as 7 is no multiple of 3 the raised bytes fall on
            // red, green and blue in turn. The picture has contrast, which leaves its size as the
            // reason for refusal.
            preview.rgb.assign(40 * 26 * 3, 100);
            for (std::size_t i = 0; i < preview.rgb.size(); i += 7)
                preview.rgb[i] = 200;
            break;
        case 2:
            preview = previewOf(cells, colour, colour.asShot, standardLook);
            // Values are squeezed into 120 to 122: the size and the frame are right, but there is
            // next to nothing to register on.
            for (std::size_t i = 0; i < preview.rgb.size(); ++i)
                preview.rgb[i] = std::uint8_t(120 + preview.rgb[i] % 3);
            break;
        case 3:
            // Anything above 1/40 in linear light goes past white and is cut to 255 in
            // previewOfScene().
            preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
                return std::array<double, 3>{srgbEncode(40 * l[0]), srgbEncode(40 * l[1]), srgbEncode(40 * l[2])};
            });
            break;
        case 4:
            // Same size, ramp, balance and look, but other patches, so the mismatch of the two
            // pictures is what has to be noticed.
            preview = previewOf(scene(99), colour, colour.asShot, standardLook);
            break;
        default:
            break;
        }
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, outcome);
        QVERIFY(isDefault(fit, colour, cells));
        // Refusing the preview must not cost the balance the camera recorded.
        QCOMPARE(fit.whiteBalance, colour.asShot);
    }

    void clippedHighlightsStayNeutralWhite_data()
    {
        QTest::addColumn<bool>("asShotRecorded");
        QTest::newRow("with the recorded balance") << true;
        QTest::newRow("with a fitted balance") << false;
    }

    void clippedHighlightsStayNeutralWhite()
    {
        QFETCH(bool, asShotRecorded);
        CameraColour colour = cameraColour(asShotRecorded);
        CameraCells cells = scene(7, 0.8);
        // A warm camera look and a blown window.
        for (unsigned y = 60; y < 100; ++y)
            for (unsigned x = 100; x < 140; ++x) {
                // Full in all three channels, which is not neutral once balanced: under the
                // recorded 1.9, 1 and 1.3 it would lean to red. That is the cast the checks below
                // rule out.
                cells.camera[y * cellsWide + x] = {1, 1, 1};
                cells.clipped[y * cellsWide + x] = 1;
            }
        // Red is raised and blue lowered, so a fit that carried this look up to white would tint
        // the highlights.
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
            return std::array<double, 3>{srgbEncode(std::min(1.0, 1.2 * l[0])), srgbEncode(l[1]),
                                         srgbEncode(0.7 * l[2])};
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        // What the sensor clipped comes out white, and what is about to clip, grey.
        const auto white = renderedColour(fit, developedColour({1, 1, 1}, colour, fit.whiteBalance));
        // From 254.5 / 255 upward a channel rounds to 255.
        QVERIFY(white[0] > 254.5 / 255 && white[1] > 254.5 / 255 && white[2] > 254.5 / 255);
        // These levels lie just under white, where the rendering has to be neutral already.
        for (double level = 0.9; level <= 1.0; level += 0.01) {
            const auto out = renderedColour(fit, {level, level, level});
            QVERIFY(std::abs(out[0] - out[1]) < 0.5 / 255 && std::abs(out[2] - out[1]) < 0.5 / 255);
        }
    }

    void brightColoursNearClippingAreFitted()
    {
        // A bright sky whose blue the camera's look clips, over darker patches.
        const CameraColour colour = cameraColour(true);
        CameraCells cells = scene(7, 0.3);
        // The sky fills cell rows 0 to 47, which are preview rows 0 to 23.
        for (unsigned y = 0; y < 48; ++y)
            for (unsigned x = 0; x < cellsWide; ++x) {
                const float level = float(0.4 + 0.3 * x / double(cellsWide));
                cells.camera[y * cellsWide + x] = {0.3f * level / 2.1f, 0.7f * level, 1.0f * level / 1.06f};
            }
        const PreviewImage preview = previewOf(cells, colour, colour.asShot,
                                               [](std::array<double, 3> l) { return cameraLook(l); });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        // On the sky's pixels, its clipped channel left aside.
        const PreviewImage ours = previewOf(cells, colour, fit.whiteBalance,
                                            [&](std::array<double, 3> linear) { return renderedColour(fit, linear); });
        double sum = 0;
        unsigned count = 0;
        // Stays two preview rows inside the sky at top and bottom, clear of the frame's edge and
        // of the patches. The inner loop takes red and green and leaves out blue.
        for (unsigned v = 2; v < 22; ++v)
            for (unsigned u = 0; u < previewWide; ++u)
                for (int c = 0; c < 2; ++c) {
                    const std::size_t i = (v * previewWide + u) * 3 + c;
                    sum += std::abs(double(ours.rgb[i]) - double(preview.rgb[i]));
                    ++count;
                }
        // Checks the setup: if the sky's blue were not at 255, the test would no longer cover a
        // colour with a clipped channel.
        QVERIFY2(preview.rgb[(10 * previewWide + 60) * 3 + 2] == 255, "the sky's blue is clipped");
        // Left out, the sky's red and green come out some 50 levels off.
        QVERIFY2(sum / count < 15, qPrintable(QString("mean %1 levels on the sky").arg(sum / count)));
    }

    void aMonochromePreviewGivesANeutralPicture()
    {
        const CameraColour colour = cameraColour(false);
        const CameraCells cells = scene();
        // The grey is the encoded luminance, so the colours of the cells have no counterpart in
        // the preview.
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
            const double grey = srgbEncode(0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]);
            return std::array<double, 3>{grey, grey, grey};
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        QVERIFY(fit.monochrome);
        // Strongly red, green and blue inputs, on which any colour left in the rendering would
        // show most.
        for (const std::array<double, 3> linear : {std::array<double, 3>{0.8, 0.1, 0.1}, {0.1, 0.5, 0.1}, {0.05, 0.1, 0.7}}) {
            const auto out = renderedColour(fit, linear);
            QVERIFY(std::abs(out[0] - out[1]) < 1.0 / 255 && std::abs(out[2] - out[1]) < 1.0 / 255);
        }
        double mean = 0, largest = 0;
        compareWithPreview(fit, cells, colour, preview, mean, largest);
        QVERIFY2(mean < 2.5, qPrintable(QString("mean %1 levels").arg(mean)));
        // The development takes the balance the rendering was chosen under, not one of its own.
        const WhiteBalance balance = developmentBalance(fit);
        // An unset balance would leave the development without the one the fit chose, and the two
        // would no longer belong together.
        QVERIFY(balance.isSet());
        for (int c = 0; c < 3; ++c)
            QCOMPARE(double(balance.multipliers[c]), double(float(fit.whiteBalance[c])));
    }

    void withoutAPreviewTheSceneSetsExposureAndBalance_data()
    {
        QTest::addColumn<double>("brightness");
        QTest::addColumn<double>("seaShare");
        QTest::newRow("a dark scene") << 0.12 << 0.0;
        QTest::newRow("a bright scene") << 0.6 << 0.0;
        QTest::newRow("a scene mostly of blue sea") << 0.3 << 0.6;
    }

    void withoutAPreviewTheSceneSetsExposureAndBalance()
    {
        QFETCH(double, brightness);
        QFETCH(double, seaShare);
        // Lit by a warmer light than daylight, and no balance recorded.
        const CameraMultipliers light = {1.5, 1, 1.6, 1};
        // Marked as not recorded, so the multipliers it carries are daylight's and not those of
        // the light used here.
        CameraColour colour = cameraColour(false);
        CameraCells cells = scene(7, brightness);
        for (unsigned y = 0; y < cellsHigh; ++y)
            for (unsigned x = 0; x < cellsWide; ++x) {
                auto &camera = cells.camera[y * cellsWide + x];
                // A share of 0.6 covers the first 96 of the 160 rows.
                if (y < seaShare * cellsHigh)
                    camera = {0.08f, 0.25f, 0.55f};
                const float ramp = float(brightness * (0.1 + 0.9 * x / double(cellsWide)));
                // Undoes the daylight division made in scene() and applies this light's instead:
                // red is scaled by 2.1 / 1.5 = 1.4. Balancing with light then gives back the
                // patches' own colours.
                camera = {camera[0] * 2.1f / float(light[0]), camera[1], camera[2] * 1.06f / float(light[2])};
                if (y < seaShare * cellsHigh)
                    camera = {0.08f * ramp / float(light[0]), 0.25f * ramp, 0.55f * ramp / float(light[2])};
            }
        const RenderingFit fit = defaultRendering(colour, cells);
        // Each multiplier may be off by 12 per cent. The sea has to stay blue, so a balance that
        // took the frame's average for grey would not do.
        QVERIFY2(std::abs(fit.whiteBalance[0] / light[0] - 1) < 0.12 && std::abs(fit.whiteBalance[2] / light[2] - 1) < 0.12,
                 qPrintable(QString("%1 %2").arg(fit.whiteBalance[0]).arg(fit.whiteBalance[2])));
        // The sea replaces most of the patches, so its exposure cannot be compared with that of
        // the reference scene.
        if (seaShare > 0)
            return;
        // The exposure goes half-way toward the scene's: a scene with 2.5 times the light
        // of another is rendered a little more than half a stop brighter.
        const RenderingFit reference = defaultRendering(colour, scene(7, 0.3));
        // Against the reference at 0.3, the scene at 0.12 should gain 0.5 * log2(2.5) = 0.66 stops
        // and the one at 0.6 should lose 0.5, each within a quarter of a stop.
        const double stops = std::log2(fit.exposureGain / reference.exposureGain);
        QVERIFY2(std::abs(stops - 0.5 * std::log2(0.3 / brightness)) < 0.25,
                 qPrintable(QString("%1 stops from the reference").arg(stops)));
    }

    void theHueCorrectionFollowsOnlyWhatTheMatrixCannot_data()
    {
        QTest::addColumn<bool>("saturated");
        QTest::addColumn<bool>("standardLook");
        QTest::addColumn<double>("turn");
        QTest::addColumn<bool>("corrected");
        QTest::newRow("a camera that turns its blues toward cyan") << true << false << 0.3 << true;
        QTest::newRow("a preview of the same camera with no saturated colours") << false << false << 0.3 << false;
        QTest::newRow("a preview identical to our standard rendering") << true << true << 0.0 << false;
    }

    void theHueCorrectionFollowsOnlyWhatTheMatrixCannot()
    {
        QFETCH(bool, saturated);
        QFETCH(bool, standardLook);
        QFETCH(double, turn);
        QFETCH(bool, corrected);
        const CameraColour colour = cameraColour(true);
        // The muted scene keeps its channels within about 10 per cent of each other, so
        // blueTurned() has almost nothing to act on and no correction should be fitted.
        const CameraCells cells = saturated ? scene() : sceneOfChroma(0.1);
        const RenderingFit standard = defaultRendering(colour);
        // Apart from the turned blues, the preview is exactly the standard rendering. A correction
        // in the fit can therefore come from the turn alone.
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            return renderedColour(standard, standardLook ? l : blueTurned(l, turn));
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        QCOMPARE(!fit.hue.isIdentity(), corrected);
        double mean = 0, largest = 0;
        compareWithPreview(fit, cells, colour, preview, mean, largest);
        QVERIFY2(mean < 4, qPrintable(QString("mean %1 levels").arg(mean)));
        if (!corrected)
            return;
        // The blues come out nearer the camera's, and the correction does it: without it
        // the same fit leaves them off by far more.
        RenderingFit uncorrected = fit;
        // The matrix, curve and balance stay as fitted, so the two errors below differ by the
        // correction alone.
        uncorrected.hue = HueCorrection();
        const double withCorrection = blueError(fit, cells, colour, preview);
        const double without = blueError(uncorrected, cells, colour, preview);
        // Two limits, of which the tighter decides: if the blues are 4 levels off without the
        // correction, 2.8 is the limit; if they are 5 off, it is 3.
        QVERIFY2(withCorrection < 3 && withCorrection < 0.7 * without,
                 qPrintable(QString("blues off by %1 levels, %2 without the correction").arg(withCorrection).arg(without)));
        // The matrix alone, fitted to the same preview, cannot get there.
        QVERIFY2(without > 3.5, qPrintable(QString("%1 levels").arg(without)));
    }

    void theHueCorrectionIsContinuousAndMonotoneInLightness()
    {
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            return cameraLook(blueTurned(l, 0.3));
        });
        RenderingFit fit = fitRendering(cells, colour, preview);
        QVERIFY(!fit.hue.isIdentity());
        // A matrix with negative entries could by itself make a channel fall as the colour
        // brightens. Taking it out leaves the hue correction and the tone curve to be judged.
        fit.matrix = identityColourMatrix();
        std::mt19937 random(3);
        std::uniform_real_distribution<double> level(0.0, 1.0);
        for (int colourIndex = 0; colourIndex < 300; ++colourIndex) {
            const std::array<double, 3> x = {level(random), level(random), level(random)};
            // The same colour brighter never comes out darker in any channel.
            std::array<double, 3> previous = {0, 0, 0};
            for (int step = 0; step <= 200; ++step) {
                // Scaling the three channels together changes the lightness and keeps their
                // ratios. The previous output starts again at black for each colour.
                const double k = step / 200.0;
                const auto out = renderedColour(fit, {k * x[0], k * x[1], k * x[2]});
                for (int c = 0; c < 3; ++c)
                    QVERIFY2(out[c] >= previous[c] - 1e-12,
                             qPrintable(QString("channel %1 of %2,%3,%4 at %5").arg(c).arg(x[0]).arg(x[1]).arg(x[2]).arg(k)));
                previous = out;
            }
            // Across each border between hue sectors (two channels equal) nothing jumps.
            for (int a = 0; a < 3; ++a) {
                std::array<double, 3> border = x;
                // Makes two channels equal; moving channel a slightly down and up then swaps their
                // order and lands on either side of the border.
                border[(a + 1) % 3] = border[a];
                std::array<double, 3> below = border, above = border;
                below[a] -= 1e-7;
                above[a] += 1e-7;
                // The inputs are 2e-7 apart and the outputs may differ by less than 1e-6. This
                // allows a slope of about five but no step.
                const auto low = correctedColour(fit.hue, below), high = correctedColour(fit.hue, above);
                for (int c = 0; c < 3; ++c)
                    QVERIFY2(std::abs(low[c] - high[c]) < 1e-6, qPrintable(QString("channel %1 across %2").arg(c).arg(a)));
            }
        }
        // Greys stay grey, and white white.
        for (double grey : {0.01, 0.2, 0.5, 1.0}) {
            // Calls the correction without the tone curve, so the output can be compared with the
            // input itself.
            const auto out = correctedColour(fit.hue, {grey, grey, grey});
            for (int c = 0; c < 3; ++c)
                QCOMPARE(out[c], grey);
        }
    }

    void theRenderCorrectsAsTheFitSees_data()
    {
        // Chooses between the 16-bit and the 8-bit tone table, and with it which of the two pixel
        // vectors of the rendered image is compared.
        QTest::addColumn<bool>("deep");
        QTest::addColumn<int>("flip");
        QTest::newRow("8 bits, upright") << false << 0;
        QTest::newRow("8 bits, turned a quarter") << false << 6;
        QTest::newRow("8 bits, mirrored") << false << 3;
        QTest::newRow("16 bits, upright") << true << 0;
        QTest::newRow("16 bits, turned a quarter") << true << 5;
    }

    void theRenderCorrectsAsTheFitSees()
    {
        QFETCH(bool, deep);
        QFETCH(int, flip);
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        const RenderingFit fit = fitRendering(cells, colour, previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            return cameraLook(blueTurned(l, 0.3));
        }));
        // With an identity correction both renders would agree trivially and the test would show
        // nothing.
        QVERIFY(!fit.hue.isIdentity());
        // A developed picture of every kind of colour, longer than the render's runs, and
        // the same corrected beforehand in double precision.
        const unsigned width = 700, height = 40;
        // Four values are stored for a pixel. The fourth stays 0 in both pictures, so it cannot
        // cause a difference between them.
        std::vector<std::uint16_t> plain(std::size_t(width) * height * 4), corrected(plain.size());
        std::mt19937 random(5);
        std::uniform_int_distribution<int> value(3000, 65535);
        for (std::size_t i = 0; i < plain.size(); i += 4) {
            std::array<double, 3> linear{};
            for (int c = 0; c < 3; ++c) {
                plain[i + c] = std::uint16_t(value(random));
                // Computed from the stored 16-bit value, so both ways of correcting start from the
                // same number.
                linear[c] = plain[i + c] / 65535.0;
            }
            const auto out = correctedColour(fit.hue, linear);
            // Rounding back to 16 bits adds up to half a step of its own, one reason why the
            // comparison below allows a small difference.
            for (int c = 0; c < 3; ++c)
                corrected[i + c] = std::uint16_t(std::lround(std::clamp(out[c], 0.0, 1.0) * 65535));
        }
        auto developed = [&](const std::vector<std::uint16_t> &pixels) {
            DevelopedImage image;
            // Points into the vector without copying, so both vectors have to live until their
            // renders are done.
            image.pixels = reinterpret_cast<const std::uint16_t(*)[4]>(pixels.data());
            image.width = width;
            image.height = height;
            // Smaller than the whole picture and not starting at its corner, so the correction is
            // also tried with an offset into the pixels.
            image.cameraArea = {3, 2, width - 5, height - 4};
            image.flip = flip;
            return image;
        };
        double largest = 0;
        if (deep) {
            auto table = std::make_unique<DeepToneTable>();
            // One table serves both renders, which leaves the place and the precision of the
            // correction as their difference.
            buildToneTable(fit.curve, *table);
            const RenderedImage ours = renderImage(developed(plain), *table, fit.hue);
            const RenderedImage expected = renderImage(developed(corrected), *table);
            // Has to come before the loop, which uses the size of one picture to index both.
            QCOMPARE(ours.rgb16.size(), expected.rgb16.size());
            for (std::size_t i = 0; i < ours.rgb16.size(); ++i)
                largest = std::max(largest, std::abs(double(ours.rgb16[i]) - double(expected.rgb16[i])));
            // One 8-bit level is 257 of these steps, so 12 is about a twentieth of a level.
            QVERIFY2(largest <= 12, qPrintable(QString("%1 of 65535").arg(largest)));
        } else {
            auto table = std::make_unique<ToneTable>();
            buildToneTable(fit.curve, *table);
            const RenderedImage ours = renderImage(developed(plain), *table, fit.hue);
            const RenderedImage expected = renderImage(developed(corrected), *table);
            QCOMPARE(ours.rgb.size(), expected.rgb.size());
            for (std::size_t i = 0; i < ours.rgb.size(); ++i)
                largest = std::max(largest, std::abs(double(ours.rgb[i]) - double(expected.rgb[i])));
            QVERIFY2(largest <= 1, qPrintable(QString("%1 levels").arg(largest)));
        }
    }

    void anEditedPreviewIsFollowedOnlyWithinBounds_data()
    {
        // Stops are added to the look's gain of 1.6: two of them give 1.6 * 4 = 6.4.
        QTest::addColumn<double>("extraStops");
        QTest::addColumn<double>("saturation");
        QTest::addColumn<FitOutcome>("outcome");
        QTest::newRow("a vivid picture style") << 0.0 << 1.4 << FitOutcome::Fitted;
        QTest::newRow("a preview two stops brighter") << 2.0 << 1.25 << FitOutcome::PreviewEdited;
        QTest::newRow("a preview with doubled saturation") << 0.0 << 2.5 << FitOutcome::PreviewEdited;
        QTest::newRow("a preview two stops brighter with doubled saturation") << 2.0 << 2.5 << FitOutcome::PreviewEdited;
    }

    void anEditedPreviewIsFollowedOnlyWithinBounds()
    {
        QFETCH(double, extraStops);
        QFETCH(double, saturation);
        QFETCH(FitOutcome, outcome);
        const CameraColour colour = cameraColour(true);
        // A dark scene, so that two stops more still leave most of the preview unclipped.
        const CameraCells cells = scene(7, 0.3);
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            return cameraLook(l, 1.6 * std::exp2(extraStops), saturation);
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, outcome);
        // Taken from the same cells and colour, so the gain is measured against what would be used
        // without a preview.
        const double defaultGain = defaultRendering(colour, cells).exposureGain;
        // The largest entry off the diagonal, in size. It is 0 for the identity, so it tells how
        // far the matrix mixes the channels.
        double departure = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (i != j)
                    departure = std::max(departure, std::abs(fit.matrix[i][j]));
        // Checked for refused previews too. The limit of 1.5 stops is a factor of about 2.83
        // either way, and the 1e-9 lets a gain held exactly at the limit pass despite rounding.
        QVERIFY2(std::abs(std::log2(fit.exposureGain / defaultGain)) <= 1.5 + 1e-9,
                 qPrintable(QString("gain %1 against %2").arg(fit.exposureGain).arg(defaultGain)));
        QVERIFY2(departure <= 0.5 + 1e-9, qPrintable(QString("matrix departure %1").arg(departure)));
        if (outcome == FitOutcome::Fitted) {
            // Followed: more saturated than LibRaw's colour, and close to the preview.
            QVERIFY2(departure > 0.15, qPrintable(QString("matrix departure %1").arg(departure)));
            double mean = 0, largest = 0;
            compareWithPreview(fit, cells, colour, preview, mean, largest);
            // Looser than the 4 levels asked for in aFitReproducesThePreview(), as the look here
            // is more saturated.
            QVERIFY2(mean < 6, qPrintable(QString("mean %1 levels").arg(mean)));
        }
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc output is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestPreviewFit)
#include "tst_previewfit.moc"
