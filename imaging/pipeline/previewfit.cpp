// SPDX-License-Identifier: GPL-3.0-or-later
#include "previewfit.h"

#include "parallelfor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <system_error>

namespace imaging {

namespace {

// The sRGB encoding and decoding by tables: the fit evaluates them millions of times.
class SrgbTables
{
public:
    SrgbTables()
    {
        // Encoding is tabled on the square root of the linear value, where it is nearly straight.
        for (std::size_t i = 0; i <= size; ++i) {
            const double root = double(i) / size;
            m_encode[i] = srgbEncode(root * root);
            m_decode[i] = srgbDecode(double(i) / size);
        }
    }
    double encode(double linear) const { return lookUp(m_encode, std::sqrt(std::clamp(linear, 0.0, 1.0))); }
    double decode(double encoded) const { return lookUp(m_decode, std::clamp(encoded, 0.0, 1.0)); }

private:
    static constexpr std::size_t size = 2048;
    static double lookUp(const std::array<double, size + 1> &table, double position)
    {
        const double scaled = position * size;
        const std::size_t index = std::min(size - 1, std::size_t(scaled));
        return table[index] + (table[index + 1] - table[index]) * (scaled - double(index));
    }
    std::array<double, size + 1> m_encode, m_decode;
};

const SrgbTables &srgb()
{
    static const SrgbTables tables;
    return tables;
}

double evaluate(const ToneCurve &curve, double t)
{
    const std::size_t segments = curve.size() - 1;
    const double position = std::clamp(t, 0.0, 1.0) * double(segments);
    const std::size_t index = std::min(segments - 1, std::size_t(position));
    const double fraction = position - double(index);
    return curve[index] + (curve[index + 1] - curve[index]) * fraction;
}

double invert(const ToneCurve &curve, double level)
{
    const std::size_t segments = curve.size() - 1;
    if (level <= curve.front())
        return 0;
    if (level >= curve.back())
        return 1;
    // The first knot at or above the level; the curve never falls.
    const std::size_t i = std::size_t(std::lower_bound(curve.begin() + 1, curve.end(), level) - curve.begin()) - 1;
    if (i >= segments)
        return 1;
    const double rise = curve[i + 1] - curve[i];
    const double fraction = rise > 1e-9 ? (level - curve[i]) / rise : 0.5;
    return (double(i) + fraction) / double(segments);
}

// Solves a small dense system in place; false when singular.
bool solve(std::vector<double> &a, std::vector<double> &b, std::size_t n)
{
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < n; ++row)
            if (std::abs(a[row * n + col]) > std::abs(a[pivot * n + col]))
                pivot = row;
        if (std::abs(a[pivot * n + col]) < 1e-15)
            return false;
        if (pivot != col) {
            for (std::size_t k = 0; k < n; ++k)
                std::swap(a[col * n + k], a[pivot * n + k]);
            std::swap(b[col], b[pivot]);
        }
        for (std::size_t row = col + 1; row < n; ++row) {
            const double f = a[row * n + col] / a[col * n + col];
            for (std::size_t k = col; k < n; ++k)
                a[row * n + k] -= f * a[col * n + k];
            b[row] -= f * b[col];
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k)
            s -= a[i * n + k] * b[k];
        b[i] = s / a[i * n + i];
    }
    return true;
}

// White (1 in) must stay white (1 out) whatever the fit, so that clipped highlights
// come out white: the top of the curve is bent up to meet it.
void keepWhite(ToneCurve &curve)
{
    const std::size_t n = curve.size();
    const double missing = 1.0 - curve.back();
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / double(n - 1);
        const double s = std::clamp((t - 0.7) / 0.3, 0.0, 1.0);
        curve[i] += missing * s * s * (3 - 2 * s);
    }
    curve.back() = 1.0;
}

void makeMonotone(ToneCurve &curve)
{
    for (double &level : curve)
        level = std::clamp(level, 0.0, 1.0);
    for (std::size_t i = 1; i < curve.size(); ++i)
        curve[i] = std::max(curve[i], curve[i - 1]);
}

// The standard curve after an exposure gain, as the neutral prior of the fit.
ToneCurve exposedStandardCurve(double gain, std::size_t knots)
{
    ToneCurve curve(knots);
    for (std::size_t i = 0; i < knots; ++i) {
        const double t = double(i) / double(knots - 1);
        curve[i] = evaluate(standardToneCurve(), srgb().encode(gain * srgb().decode(t)));
    }
    keepWhite(curve);
    return curve;
}

struct Sample {
    std::array<double, 3> developed;   // linear sRGB
    std::array<double, 3> preview;     // encoded
    double weight = 1;
};

// Exposure gain that puts the standard curve's median where the preview's is.
double fitGain(const std::vector<Sample> &samples)
{
    std::vector<double> developed, target;
    developed.reserve(samples.size());
    target.reserve(samples.size());
    for (const Sample &s : samples) {
        developed.push_back(luma(s.developed));
        target.push_back(srgb().encode(luma({srgb().decode(s.preview[0]), srgb().decode(s.preview[1]),
                                             srgb().decode(s.preview[2])})));
    }
    // The median error (the middle one in order) is above zero exactly when no more
    // than half of the errors are at or below zero: a count, no sorting.
    auto medianErrorAboveZero = [&](double gain) {
        std::size_t notAbove = 0;
        for (std::size_t i = 0; i < developed.size(); ++i)
            notAbove += evaluate(standardToneCurve(), srgb().encode(gain * developed[i])) <= target[i];
        return notAbove <= developed.size() / 2;
    };
    double low = std::log2(1.0 / 16), high = std::log2(16.0);
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2;
        if (medianErrorAboveZero(std::exp2(mid)))
            high = mid;
        else
            low = mid;
    }
    return std::exp2((low + high) / 2);
}

ToneCurve fitCurve(const std::vector<Sample> &samples, const ColourMatrix &matrix, double gain)
{
    const std::size_t knots = 33;
    const ToneCurve prior = exposedStandardCurve(gain, knots);
    std::vector<double> a(knots * knots, 0.0), b(knots, 0.0);
    double total = 0;
    // Each channel of each block is a sample of the per-channel curve.
    for (const Sample &s : samples) {
        std::array<double, 3> x{};
        for (int i = 0; i < 3; ++i)
            x[i] = matrix[i][0] * s.developed[0] + matrix[i][1] * s.developed[1]
                + matrix[i][2] * s.developed[2];
        for (int c = 0; c < 3; ++c) {
            const double position = srgb().encode(std::max(0.0, x[c])) * double(knots - 1);
            const std::size_t k = std::min(knots - 2, std::size_t(position));
            const double f = position - double(k);
            const double w = s.weight * (c == 1 ? 0.5 : 0.25);
            a[k * knots + k] += w * (1 - f) * (1 - f);
            a[k * knots + k + 1] += w * (1 - f) * f;
            a[(k + 1) * knots + k] += w * (1 - f) * f;
            a[(k + 1) * knots + k + 1] += w * f * f;
            b[k] += w * (1 - f) * s.preview[c];
            b[k + 1] += w * f * s.preview[c];
            total += w;
        }
    }
    // Pulled toward the exposed standard curve where the blocks say little, and smooth.
    const double pull = 0.002 * total, smooth = 0.05 * total;
    for (std::size_t k = 0; k < knots; ++k) {
        a[k * knots + k] += pull;
        b[k] += pull * prior[k];
    }
    for (std::size_t k = 1; k + 1 < knots; ++k) {
        const std::size_t idx[3] = {k - 1, k, k + 1};
        const double coef[3] = {1, -2, 1};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                a[idx[i] * knots + idx[j]] += smooth * coef[i] * coef[j];
    }
    ToneCurve curve = prior;
    if (solve(a, b, knots))
        curve.assign(b.begin(), b.end());
    curve.front() = std::clamp(curve.front(), 0.0, 0.05);
    makeMonotone(curve);
    keepWhite(curve);
    makeMonotone(curve);
    return curve;
}

// Rows summing to 1, so that neutral stays neutral; pulled toward the identity.
ColourMatrix fitMatrix(const std::vector<Sample> &samples, const ToneCurve &curve)
{
    ColourMatrix matrix = identityColourMatrix();
    // Relative errors count, as the eye sees them.
    std::vector<double> weights(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        weights[i] = samples[i].weight / std::pow(luma(samples[i].developed) + 0.01, 1.5);
    for (int row = 0; row < 3; ++row) {
        // m.x = x[row] + p (x[o1] - x[row]) + q (x[o2] - x[row])
        const int o1 = (row + 1) % 3, o2 = (row + 2) % 3;
        double a[4] = {0, 0, 0, 0}, b[2] = {0, 0};
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample &s = samples[i];
            const double target = srgb().decode(invert(curve, s.preview[row]));
            const double u = s.developed[o1] - s.developed[row];
            const double v = s.developed[o2] - s.developed[row];
            const double r = target - s.developed[row];
            const double w = weights[i];
            a[0] += w * u * u;
            a[1] += w * u * v;
            a[3] += w * v * v;
            b[0] += w * u * r;
            b[1] += w * v * r;
        }
        const double ridge = 0.05 * (a[0] + a[3]) / 2 + 1e-12;
        a[0] += ridge;
        a[3] += ridge;
        const double det = a[0] * a[3] - a[1] * a[1];
        if (std::abs(det) < 1e-18)
            continue;
        double p = (b[0] * a[3] - b[1] * a[1]) / det;
        double q = (a[0] * b[1] - a[1] * b[0]) / det;
        p = std::clamp(p, -0.6, 0.6);
        q = std::clamp(q, -0.6, 0.6);
        matrix[row][o1] = p;
        matrix[row][o2] = q;
        matrix[row][row] = 1 - p - q;
    }
    return matrix;
}

bool invert3(const ColourMatrix &m, ColourMatrix &inverse)
{
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
        - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
        + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::abs(det) < 1e-12)
        return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
            inverse[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
        }
    return true;
}

// The camera balance under which the preview's neutrals come out neutral: a free
// 3x3 map of chromaticities from ours to the preview's, then the colour it sends to grey.
bool fitWhiteBalance(const std::vector<Sample> &samples, const CameraColour &colour,
                     RgbMultipliers &balance)
{
    double ata[9] = {}, atb[3][3] = {};
    for (const Sample &s : samples) {
        const double ld = luma(s.developed);
        const std::array<double, 3> lin = {srgb().decode(s.preview[0]), srgb().decode(s.preview[1]),
                                           srgb().decode(s.preview[2])};
        const double lp = luma(lin);
        if (ld <= 1e-6 || lp <= 1e-6)
            continue;
        // Near-neutral blocks tell the most about the balance.
        const double spread = (std::max({lin[0], lin[1], lin[2]}) - std::min({lin[0], lin[1], lin[2]})) / lp;
        const double w = s.weight / (0.05 + spread);
        double x[3], y[3];
        for (int c = 0; c < 3; ++c) {
            x[c] = s.developed[c] / ld;
            y[c] = lin[c] / lp;
        }
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                ata[i * 3 + j] += w * x[i] * x[j];
            for (int r = 0; r < 3; ++r)
                atb[r][i] += w * x[i] * y[r];
        }
    }
    ColourMatrix map{};
    for (int r = 0; r < 3; ++r) {
        std::vector<double> a(ata, ata + 9), b(atb[r], atb[r] + 3);
        for (int i = 0; i < 3; ++i)
            a[i * 3 + i] += 1e-9 + ata[i * 3 + i] * 1e-3;
        if (!solve(a, b, 3))
            return false;
        for (int j = 0; j < 3; ++j)
            map[r][j] = b[j];
    }
    ColourMatrix mapInverse, srgbToCamera;
    if (!invert3(map, mapInverse) || !invert3(colour.cameraToSrgb, srgbToCamera))
        return false;
    std::array<double, 3> grey{}, camera{};
    for (int i = 0; i < 3; ++i)
        grey[i] = mapInverse[i][0] + mapInverse[i][1] + mapInverse[i][2];
    for (int i = 0; i < 3; ++i)
        camera[i] = srgbToCamera[i][0] * grey[0] + srgbToCamera[i][1] * grey[1]
            + srgbToCamera[i][2] * grey[2];
    if (!(camera[0] > 0 && camera[1] > 0 && camera[2] > 0))
        return false;
    RgbMultipliers result{};
    for (int c = 0; c < 3; ++c)
        result[c] = balance[c] / camera[c];
    const double green = result[1];
    for (int c = 0; c < 3; ++c)
        result[c] /= green;
    // A balance far from daylight is more likely a failed fit than a scene.
    for (int c : {0, 2}) {
        const double ratio = result[c] / colour.daylight[c];
        if (!(ratio > 0.4 && ratio < 2.5))
            return false;
    }
    balance = result;
    return true;
}

} // namespace

const char *fitOutcomeText(FitOutcome outcome)
{
    switch (outcome) {
    case FitOutcome::Fitted:
        return "fitted to the camera's preview";
    case FitOutcome::NoPreview:
        return "no usable preview";
    case FitOutcome::PreviewTooSmall:
        return "preview too small";
    case FitOutcome::PreviewUniform:
        return "preview almost uniform";
    case FitOutcome::NotRegistered:
        return "preview does not match the picture";
    case FitOutcome::TooFewBlocks:
        return "preview mostly clipped or black";
    }
    return "";
}

std::array<double, 3> developedColour(const std::array<float, 3> &camera,
                                      const CameraColour &colour, const RgbMultipliers &balance)
{
    // As LibRaw scales: the smallest multiplier takes the sensor's white to white.
    const double smallest = std::min({balance[0], balance[1], balance[2]});
    double balanced[3];
    for (int c = 0; c < 3; ++c)
        balanced[c] = std::min(1.0, double(camera[c]) * balance[c] / smallest);
    std::array<double, 3> linear{};
    for (int i = 0; i < 3; ++i)
        linear[i] = std::clamp(colour.cameraToSrgb[i][0] * balanced[0]
                                   + colour.cameraToSrgb[i][1] * balanced[1]
                                   + colour.cameraToSrgb[i][2] * balanced[2],
                               0.0, 1.0);
    return linear;
}

std::array<double, 3> renderedColour(const RenderingFit &fit, const std::array<double, 3> &linear)
{
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const double x = fit.matrix[i][0] * linear[0] + fit.matrix[i][1] * linear[1]
            + fit.matrix[i][2] * linear[2];
        out[i] = evaluate(fit.curve, srgbEncode(std::clamp(x, 0.0, 1.0)));
    }
    return out;
}

RenderingFit defaultRendering(const CameraColour &colour)
{
    RenderingFit fit;
    fit.whiteBalance = colour.asShot;
    fit.whiteBalanceKnown = colour.asShotRecorded;
    return fit;
}

RenderingFit chooseRendering(RawDecoder &decoder, const FitOptions &options)
{
    const CameraColour colour = decoder.cameraColour();
    // The preview only guides the rendering: whatever is wrong with it costs the fit,
    // never the picture.
    try {
        std::vector<std::uint8_t> jpeg;
        PreviewImage preview;
        CameraCells cells;
        if (decoder.embeddedPreview(jpeg) != Error::Ok
            || decodePreview(jpeg, 320, preview) != Error::Ok
            || decoder.cameraCells(4, cells) != Error::Ok)
            return defaultRendering(colour);
        return fitRendering(cells, colour, preview, options);
    } catch (const std::bad_alloc &) {
        return defaultRendering(colour);
    } catch (const std::system_error &) {   // no thread to be had
        return defaultRendering(colour);
    }
}

RenderingFit fitRendering(const CameraCells &cells, const CameraColour &colour,
                          const PreviewImage &preview, const FitOptions &options)
{
    RenderingFit fit = defaultRendering(colour);
    if (preview.width == 0 || preview.height == 0 || cells.width == 0 || cells.height == 0
        || preview.rgb.size() != std::size_t(preview.width) * preview.height * 3) {
        fit.outcome = FitOutcome::NoPreview;
        return fit;
    }
    if (preview.width < 120 || preview.height < 80) {
        fit.outcome = FitOutcome::PreviewTooSmall;
        return fit;
    }
    const double pictureAspect = double(cells.height) / cells.width;
    const double previewAspect = double(preview.height) / preview.width;
    if (std::abs(previewAspect / pictureAspect - 1) > 0.06) {
        fit.outcome = FitOutcome::NotRegistered;
        return fit;
    }

    const unsigned blockSize = std::max(2u, preview.width / 96);
    const PreviewBlocks blocks = previewBlocks(preview, blockSize);
    {
        double sum = 0, squares = 0;
        for (const Block &block : blocks.blocks) {
            const double l = luma(block.preview);
            sum += l;
            squares += l * l;
        }
        const double n = double(blocks.blocks.size());
        if (std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))) < 0.02) {
            fit.outcome = FitOutcome::PreviewUniform;
            return fit;
        }
    }

    {
        std::size_t clipped = 0;
        for (const Block &block : blocks.blocks)
            if (std::max({block.preview[0], block.preview[1], block.preview[2]}) > 0.96)
                ++clipped;
        if (clipped * 10 > blocks.blocks.size() * 8) {
            fit.outcome = FitOutcome::TooFewBlocks;
            return fit;
        }
    }

    // Sums of the developed cells under the starting balance.
    RgbMultipliers balance = colour.asShot;
    CellSums lumaSums(cells.width, cells.height);
    {
        // Luma straight from the balanced camera colour; any steady tone mapping serves
        // for finding the preview, and a root is cheap.
        const double smallest = std::min({balance[0], balance[1], balance[2]});
        double weights[3];
        for (int c = 0; c < 3; ++c)
            weights[c] = lumaWeights[0] * colour.cameraToSrgb[0][c]
                + lumaWeights[1] * colour.cameraToSrgb[1][c] + lumaWeights[2] * colour.cameraToSrgb[2][c];
        onRows(cells.height, [&](unsigned first, unsigned end) {
            for (unsigned y = first; y < end; ++y) {
                for (unsigned x = 0; x < cells.width; ++x) {
                    const std::array<float, 3> &camera = cells.rgb[std::size_t(y) * cells.width + x];
                    double l = 0;
                    for (int c = 0; c < 3; ++c)
                        l += weights[c] * std::min(1.0, double(camera[c]) * balance[c] / smallest);
                    lumaSums.at(x + 1, y + 1) = std::sqrt(std::clamp(l, 0.0, 1.0));
                }
                lumaSums.sumRow(y + 1, cells.width);
            }
        });
    }
    lumaSums.accumulateRows(cells.width, cells.height);

    const Registration where = registerPreview(blocks, preview, lumaSums, cells);
    fit.previewLeft = where.left;
    fit.previewTop = where.top;
    fit.previewScale = where.scale;
    fit.registration = where.score;
    if (where.score < leastRegistrationScore) {
        fit.outcome = FitOutcome::NotRegistered;
        return fit;
    }

    // Camera RGB block means; the balance is applied per block, as development would.
    struct CameraBlock {
        std::array<float, 3> camera;
        const Block *block;
    };
    std::vector<CameraBlock> usable;
    for (const Block &block : blocks.blocks) {
        if (block.centreU > options.leftFraction * preview.width)
            continue;
        ++fit.blocksTotal;
        CellWindow w;
        if (!windowOf(where, block, blockSize * 0.5, cells.cellSize, cells.width, cells.height, w))
            continue;
        // Clipped in the camera's JPEG or near black: the block says nothing about the curve.
        const double top = std::max({block.preview[0], block.preview[1], block.preview[2]});
        if (top > 0.96 || luma(block.preview) < 0.03)
            continue;
        double sum[3] = {0, 0, 0};
        bool clipped = false;
        for (unsigned y = w.y0; y < w.y1 && !clipped; ++y)
            for (unsigned x = w.x0; x < w.x1; ++x) {
                const std::size_t i = std::size_t(y) * cells.width + x;
                clipped = clipped || cells.clipped[i];
                for (int c = 0; c < 3; ++c)
                    sum[c] += cells.rgb[i][c];
            }
        if (clipped)
            continue;
        const double n = double((w.x1 - w.x0) * (w.y1 - w.y0));
        CameraBlock cb;
        for (int c = 0; c < 3; ++c)
            cb.camera[c] = float(sum[c] / n);
        cb.block = &block;
        usable.push_back(cb);
    }
    fit.blocksUsed = unsigned(usable.size());
    if (usable.size() < 40 || usable.size() * 10 < fit.blocksTotal) {
        fit.outcome = FitOutcome::TooFewBlocks;
        return fit;
    }

    auto samplesUnder = [&](const RgbMultipliers &b) {
        std::vector<Sample> samples;
        samples.reserve(usable.size());
        for (const CameraBlock &cb : usable) {
            Sample s;
            s.developed = developedColour(cb.camera, colour, b);
            s.preview = cb.block->preview;
            // Busy blocks suffer most from JPEG artefacts and from the registration's last pixel.
            s.weight = 1.0 / (0.002 + cb.block->previewVariance);
            if (luma(s.developed) > 1e-5)
                samples.push_back(s);
        }
        return samples;
    };

    std::vector<Sample> samples = samplesUnder(balance);
    double chroma = 0, weights = 0;
    for (const Sample &s : samples) {
        chroma += s.weight * (std::abs(s.preview[0] - s.preview[1]) + std::abs(s.preview[2] - s.preview[1]));
        weights += s.weight;
    }
    fit.monochrome = chroma / weights < 0.006;

    if (!colour.asShotRecorded && !fit.monochrome) {
        for (int round = 0; round < 3; ++round)
            if (fitWhiteBalance(samples, colour, balance)) {
                fit.whiteBalanceFitted = true;
                samples = samplesUnder(balance);
            }
    }
    fit.whiteBalance = balance;
    fit.whiteBalanceKnown = colour.asShotRecorded || fit.whiteBalanceFitted;

    fit.exposureGain = fitGain(samples);
    ColourMatrix matrix = identityColourMatrix();
    if (fit.monochrome)
        for (auto &row : matrix)
            row = {lumaWeights[0], lumaWeights[1], lumaWeights[2]};
    ToneCurve curve = fitCurve(samples, matrix, fit.exposureGain);
    if (!fit.monochrome)
        for (int round = 0; round < 3; ++round) {
            matrix = fitMatrix(samples, curve);
            curve = fitCurve(samples, matrix, fit.exposureGain);
        }
    fit.matrix = matrix;
    fit.curve = curve;
    fit.outcome = FitOutcome::Fitted;
    return fit;
}

} // namespace imaging
