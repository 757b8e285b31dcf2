// SPDX-License-Identifier: GPL-3.0-or-later
#include "previewfit.h"

#include "parallelfor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <exception>
#include <system_error>
#include <thread>

namespace imaging {

namespace {

// The numbers that decide what the fit does.
// Smaller previews are too coarse to find in the picture.
constexpr unsigned smallestPreviewWidth = 120, smallestPreviewHeight = 80;
// A preview of another shape shows another picture, or a part of this one.
constexpr double largestAspectDifference = 0.06;
// Block lumas that spread less than this give nothing to find the preview by.
constexpr double smallestLumaSpread = 0.02;
// A block with a channel above this (sRGB-encoded) is clipped in the camera's JPEG,
// one with a luma below darkLuma too dark to tell anything.
constexpr double clippedLevel = 0.96;
constexpr double darkLuma = 0.03;
// More of the preview clipped than this leaves too little to fit to.
constexpr double largestClippedShare = 0.8;
// The fewest blocks, and the smallest share of them all, that a fit is made from.
constexpr std::size_t fewestBlocks = 40;
constexpr double smallestUsedShare = 0.1;
// Below this mean chroma (|R-G| + |B-G|, encoded) the preview is a monochrome picture.
constexpr double monochromeChroma = 0.006;
// How far a preview may take the exposure from the scene's own (in stops) and the colour
// from LibRaw's (the largest share of one channel given to another) before it counts as
// an edited picture rather than the camera's rendering. A vivid picture style stays within.
constexpr double largestExposureDeparture = 1.5;
constexpr double largestMatrixDeparture = 0.5;
// The default exposure: the log-average luma a scene is taken to, the gain from our
// development to a typical camera's JPEG, and how much of the way to the former it goes.
constexpr double sceneKey = 0.12;
constexpr double typicalCameraGain = 2.0;
constexpr double sceneShare = 0.5;
// The default balance: how far from neutral (log of R/G and B/G) a cell still counts,
// the darkest green that does, and how far from daylight the balance may go.
constexpr double neutralSpread = 0.3;
constexpr float darkCell = 0.01f;
constexpr double largestBalanceRatio = 2.5;
constexpr int neutralBalanceRounds = 5;
// The most of one channel the fitted matrix may give to another, either way.
constexpr double largestMatrixShare = 0.6;
// What a weight of the hue correction costs, as a share of all blocks' weight: a hue
// that few blocks show stays as the matrix renders it. The farthest the correction may
// move a corner of the hue hexagon (linear sRGB), and the least that is kept at all:
// below it the correction is left out, and the render keeps its plain path.
constexpr double hueWeightCost = 5e-4;
constexpr double largestCornerShift = 0.3;
constexpr double smallestCornerShift = 0.01;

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
    // Channels of the preview at its clipping level say only that they are at least
    // there: they take no part in the fit, the block's other channels do.
    std::array<bool, 3> known{{true, true, true}};
    bool allKnown() const { return known[0] && known[1] && known[2]; }
};

// Exposure gain that puts the standard curve's median where the preview's is.
double fitGain(const std::vector<Sample> &samples)
{
    std::vector<double> developed, target;
    developed.reserve(samples.size());
    target.reserve(samples.size());
    for (const Sample &s : samples) {
        if (!s.allKnown())
            continue;
        developed.push_back(luma(s.developed));
        target.push_back(srgb().encode(luma({srgb().decode(s.preview[0]), srgb().decode(s.preview[1]),
                                             srgb().decode(s.preview[2])})));
    }
    // The median error (the middle one in order) is above zero exactly when no more
    // than half of the errors are at or below zero: a count, no sorting.
    const ToneCurve &standard = standardToneCurve();
    const SrgbTables &tables = srgb();
    auto medianErrorAboveZero = [&](double gain) {
        std::size_t notAbove = 0;
        for (std::size_t i = 0; i < developed.size(); ++i)
            notAbove += evaluate(standard, tables.encode(gain * developed[i])) <= target[i];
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

// A sample's developed colour as the render corrects it: after the matrix, clipped as
// the development clips, then the hue correction.
std::array<double, 3> correctedSample(const Sample &s, const ColourMatrix &matrix, const HueCorrection &hue)
{
    std::array<double, 3> x{};
    for (int i = 0; i < 3; ++i)
        x[i] = std::clamp(matrix[i][0] * s.developed[0] + matrix[i][1] * s.developed[1]
                              + matrix[i][2] * s.developed[2],
                          0.0, 1.0);
    return hue.isIdentity() ? x : correctedColour(hue, x);
}

// Runs work(i) for every sample, in bands on all usable cores: what is worked out for
// each sample alone, to be summed after in the samples' order.
template <typename Work>
void forEachSample(std::size_t count, const Work &work)
{
    onRows(unsigned(count), [&work](unsigned first, unsigned end) {
        for (unsigned i = first; i < end; ++i)
            work(i);
    }, 512);
}

// The linear level the curve takes to each channel of each sample's preview.
std::vector<std::array<double, 3>> curveTargets(const std::vector<Sample> &samples, const ToneCurve &curve)
{
    std::vector<std::array<double, 3>> targets(samples.size());
    const SrgbTables &tables = srgb();
    forEachSample(samples.size(), [&](std::size_t i) {
        for (int c = 0; c < 3; ++c)
            targets[i][c] = tables.decode(invert(curve, samples[i].preview[c]));
    });
    return targets;
}

// Relative errors count, as the eye sees them: the weight of a sample in the fits of
// the matrix and of the hue correction.
std::vector<double> relativeWeights(const std::vector<Sample> &samples)
{
    std::vector<double> weights(samples.size());
    forEachSample(samples.size(), [&](std::size_t i) {
        weights[i] = samples[i].weight / std::pow(luma(samples[i].developed) + 0.01, 1.5);
    });
    return weights;
}

ToneCurve fitCurve(const std::vector<Sample> &samples, const ColourMatrix &matrix, double gain,
                   const HueCorrection &hue = HueCorrection())
{
    const std::size_t knots = 33;
    const ToneCurve prior = exposedStandardCurve(gain, knots);
    std::vector<double> a(knots * knots, 0.0), b(knots, 0.0);
    double total = 0;
    std::vector<std::array<double, 3>> positions(samples.size());
    const SrgbTables &tables = srgb();
    forEachSample(samples.size(), [&](std::size_t i) {
        const std::array<double, 3> x = correctedSample(samples[i], matrix, hue);
        for (int c = 0; c < 3; ++c)
            positions[i][c] = tables.encode(std::max(0.0, x[c])) * double(knots - 1);
    });
    // Each channel of each block is a sample of the per-channel curve.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample &s = samples[i];
        for (int c = 0; c < 3; ++c) {
            if (!s.known[c])
                continue;
            const double position = positions[i][c];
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
// With a hue correction, the matrix takes the samples to what is left of the preview
// once the correction's share at the matrix so far is taken off.
ColourMatrix fitMatrix(const std::vector<Sample> &samples, const std::vector<double> &weights,
                       const ToneCurve &curve, const ColourMatrix &before = identityColourMatrix(),
                       const HueCorrection &hue = HueCorrection())
{
    ColourMatrix matrix = identityColourMatrix();
    const std::vector<std::array<double, 3>> targets = curveTargets(samples, curve);
    std::vector<std::array<double, 3>> shares(hue.isIdentity() ? 0 : samples.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const std::array<double, 3> x = correctedSample(samples[i], before, HueCorrection());
        const std::array<double, 3> corrected = correctedColour(hue, x);
        for (int c = 0; c < 3; ++c)
            shares[i][c] = corrected[c] - x[c];
    }
    for (int row = 0; row < 3; ++row) {
        // m.x = x[row] + p (x[o1] - x[row]) + q (x[o2] - x[row])
        const int o1 = (row + 1) % 3, o2 = (row + 2) % 3;
        double a[4] = {0, 0, 0, 0}, b[2] = {0, 0};
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample &s = samples[i];
            if (!s.known[row])
                continue;
            const double target = targets[i][row] - (shares.empty() ? 0.0 : shares[i][row]);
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
        p = std::clamp(p, -largestMatrixShare, largestMatrixShare);
        q = std::clamp(q, -largestMatrixShare, largestMatrixShare);
        matrix[row][o1] = p;
        matrix[row][o2] = q;
        matrix[row][row] = 1 - p - q;
    }
    return matrix;
}

// The hue correction that, after the matrix, takes the samples to the preview where
// one matrix for all hues cannot: per output channel a least-squares fit of what is added
// to it, from the differences of the channels (weights of r, g, b summing to 0) and the
// four hue terms, every weight pulled toward none.
HueCorrection fitHue(const std::vector<Sample> &samples, const std::vector<double> &weights,
                     const ColourMatrix &matrix, const ToneCurve &curve)
{
    constexpr std::size_t n = 6;
    double a[3][n * n] = {}, b[3][n] = {};
    double total = 0;
    struct Terms {
        std::array<double, 3> x;
        double f[n];
    };
    std::vector<Terms> terms(samples.size());
    forEachSample(samples.size(), [&](std::size_t i) {
        Terms &e = terms[i];
        e.x = correctedSample(samples[i], matrix, HueCorrection());
        const std::array<double, 4> t = hueTerms(e.x);
        const double f[n] = {e.x[0] - e.x[2], e.x[1] - e.x[2], t[0], t[1], t[2], t[3]};
        std::copy(f, f + n, e.f);
    });
    const std::vector<std::array<double, 3>> targets = curveTargets(samples, curve);
    // Relative errors count, as in the matrix's fit.
    for (const double w : weights)
        total += w;
    // Each channel's sums are its own, and go over the samples in order.
    // Summed on the task's own stack: channels' sums side by side would share cache lines.
    parallelFor(3, [&](unsigned c) {
        double normal[n * n] = {}, right[n] = {};
        for (std::size_t k = 0; k < samples.size(); ++k) {
            if (!samples[k].known[c])
                continue;
            const double *f = terms[k].f;
            const double w = weights[k];
            const double r = targets[k][c] - terms[k].x[c];
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j)
                    normal[i * n + j] += w * f[i] * f[j];
                right[i] += w * f[i] * r;
            }
        }
        std::copy(normal, normal + n * n, a[c]);
        std::copy(right, right + n, b[c]);
    });
    HueCorrection hue;
    const double cost = hueWeightCost * total + 1e-12;
    for (std::size_t c = 0; c < 3; ++c) {
        std::vector<double> normal(a[c], a[c] + n * n), right(b[c], b[c] + n);
        for (std::size_t k = 0; k < n; ++k)
            normal[k * n + k] += cost;
        if (!solve(normal, right, n))
            return HueCorrection();
        hue.weights[c] = {right[0], right[1], -right[0] - right[1], right[2], right[3], right[4], right[5]};
    }
    const double largest = largestCornerMove(hue);
    if (!(largest >= smallestCornerShift))
        return HueCorrection();
    if (largest > largestCornerShift)
        for (auto &channel : hue.weights)
            for (double &weight : channel)
                weight *= largestCornerShift / largest;
    return hue;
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
                     CameraMultipliers &balance)
{
    // The map back to camera colour needs a square matrix.
    if (colour.colours != 3)
        return false;
    double ata[9] = {}, atb[3][3] = {};
    for (const Sample &s : samples) {
        if (!s.allKnown())
            continue;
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
    ColourMatrix mapInverse, cameraToSrgb, srgbToCamera;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            cameraToSrgb[i][j] = colour.cameraToSrgb[i][j];
    if (!invert3(map, mapInverse) || !invert3(cameraToSrgb, srgbToCamera))
        return false;
    std::array<double, 3> grey{}, camera{};
    for (int i = 0; i < 3; ++i)
        grey[i] = mapInverse[i][0] + mapInverse[i][1] + mapInverse[i][2];
    for (int i = 0; i < 3; ++i)
        camera[i] = srgbToCamera[i][0] * grey[0] + srgbToCamera[i][1] * grey[1]
            + srgbToCamera[i][2] * grey[2];
    if (!(camera[0] > 0 && camera[1] > 0 && camera[2] > 0))
        return false;
    CameraMultipliers result{};
    for (int c = 0; c < 3; ++c)
        result[c] = balance[c] / camera[c];
    const double green = result[1];
    for (int c = 0; c < 3; ++c)
        result[c] /= green;
    result[3] = 1;
    // A balance far from daylight is more likely a failed fit than a scene.
    for (int c : {0, 2}) {
        const double ratio = result[c] / colour.daylight[c];
        if (!(ratio > 1 / largestBalanceRatio && ratio < largestBalanceRatio))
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
    case FitOutcome::PreviewEdited:
        return "preview departs too far from the picture";
    }
    return "";
}

namespace {

// As LibRaw scales: the smallest multiplier takes the sensor's white to white. A
// three-colour sensor's second green is in green already.
double smallestMultiplier(const CameraColour &colour, const CameraMultipliers &balance)
{
    double smallest = balance[0];
    for (unsigned c = 1; c < (colour.colours == 4 ? 4u : 3u); ++c)
        smallest = std::min(smallest, balance[c]);
    return smallest;
}

// The developed colour of a sensor of so many colours, its smallest multiplier found once.
template <unsigned colours>
std::array<double, 3> developedColourOf(const std::array<float, 4> &camera, const CameraColour &colour,
                                        const CameraMultipliers &balance, double smallest)
{
    double balanced[colours];
    for (unsigned c = 0; c < colours; ++c)
        balanced[c] = std::min(1.0, double(camera[c]) * balance[c] / smallest);
    std::array<double, 3> linear{};
    for (int i = 0; i < 3; ++i) {
        double sum = 0;
        for (unsigned c = 0; c < colours; ++c)
            sum += colour.cameraToSrgb[i][c] * balanced[c];
        linear[i] = std::clamp(sum, 0.0, 1.0);
    }
    return linear;
}

} // namespace

std::array<double, 3> developedColour(const std::array<float, 4> &camera,
                                      const CameraColour &colour, const CameraMultipliers &balance)
{
    const double smallest = smallestMultiplier(colour, balance);
    return colour.colours == 4 ? developedColourOf<4>(camera, colour, balance, smallest)
                               : developedColourOf<3>(camera, colour, balance, smallest);
}

std::array<double, 3> renderedColour(const RenderingFit &fit, const std::array<double, 3> &linear)
{
    // As the development clips its values to 16 bits before the render corrects them.
    std::array<double, 3> developed{};
    for (int i = 0; i < 3; ++i)
        developed[i] = std::clamp(fit.matrix[i][0] * linear[0] + fit.matrix[i][1] * linear[1]
                                      + fit.matrix[i][2] * linear[2],
                                  0.0, 1.0);
    const std::array<double, 3> corrected = correctedColour(fit.hue, developed);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i)
        out[i] = evaluate(fit.curve, srgbEncode(std::clamp(corrected[i], 0.0, 1.0)));
    return out;
}

namespace {

// The cells read for the scene's statistics: every other one each way is plenty. They
// are numbered row by row, so that what is worked out for each on all cores can be
// summed after in that order, the same sums as one loop over them.
struct EveryOtherCell {
    explicit EveryOtherCell(const CameraCells &cells)
        : columns((cells.width + 1) / 2), rows((cells.height + 1) / 2), width(cells.width)
    {
    }
    std::size_t count() const { return std::size_t(columns) * rows; }
    std::size_t cell(std::size_t k) const { return std::size_t(2 * (k / columns)) * width + 2 * (k % columns); }
    unsigned columns, rows, width;
};

// Grey-world over the cells that come out nearly neutral under the estimate so far,
// starting from daylight: a scene of one main colour (sea, rock, foliage) then pulls the
// balance far less than it does plain grey-world. Where the camera recorded no balance.
CameraMultipliers neutralGreyBalance(const CameraCells &cells, const CameraColour &colour)
{
    CameraMultipliers balance = colour.daylight;
    const EveryOtherCell read(cells);
    std::vector<double> weights(read.count());   // -1: the cell takes no part
    for (int round = 0; round < neutralBalanceRounds; ++round) {
        onRows(read.rows, [&](unsigned first, unsigned end) {
            for (std::size_t k = std::size_t(first) * read.columns; k < std::size_t(end) * read.columns; ++k) {
                const std::size_t i = read.cell(k);
                const std::array<float, 4> &camera = cells.camera[i];
                weights[k] = -1;
                if (cells.clipped[i] || camera[0] <= 0 || camera[1] < darkCell || camera[2] <= 0)
                    continue;
                const double red = std::log(camera[0] * balance[0] / camera[1]);
                const double blue = std::log(camera[2] * balance[2] / camera[1]);
                weights[k] = std::exp(-(red * red + blue * blue) / (neutralSpread * neutralSpread));
            }
        });
        double sum[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < weights.size(); ++k) {
            if (weights[k] < 0)
                continue;
            const std::array<float, 4> &camera = cells.camera[read.cell(k)];
            for (int c = 0; c < 4; ++c)
                sum[c] += weights[k] * camera[c];
        }
        if (!(sum[0] > 0 && sum[1] > 0 && sum[2] > 0))
            return colour.daylight;
        for (int c : {0, 2})
            balance[c] = colour.daylight[c]
                * std::clamp(sum[1] / sum[c] / colour.daylight[c], 1 / largestBalanceRatio, largestBalanceRatio);
        if (colour.colours == 4 && sum[3] > 0)
            balance[3] = sum[1] / sum[3];
    }
    return balance;
}

// The exposure gain of the default rendering: half-way (in stops) between the gain
// that renders the scene's log-average luma at the scene key and a typical camera's
// own, since the sensor's exposure already carries the camera's metering.

// On a thread of its own (alone) the cells are read in one loop, in the same order.
double sceneExposureGain(const CameraCells &cells, const CameraColour &colour,
                         const CameraMultipliers &balance, bool alone = false)
{
    const EveryOtherCell read(cells);
    const double smallest = smallestMultiplier(colour, balance);
    const auto logOf = [&](std::size_t k) {
        const std::array<float, 4> &camera = cells.camera[read.cell(k)];
        return std::log(std::max(1e-4, luma(colour.colours == 4
                                                ? developedColourOf<4>(camera, colour, balance, smallest)
                                                : developedColourOf<3>(camera, colour, balance, smallest))));
    };
    double logSum = 0, count = 0;
    if (alone) {
        // No buffer: a thread's first allocation costs it an arena of its own.
        for (std::size_t k = 0; k < read.count(); ++k) {
            logSum += logOf(k);
            count += 1;
        }
    } else {
        std::vector<double> logs(read.count());
        onRows(read.rows, [&](unsigned first, unsigned end) {
            for (std::size_t k = std::size_t(first) * read.columns; k < std::size_t(end) * read.columns; ++k)
                logs[k] = logOf(k);
        });
        for (const double log : logs) {
            logSum += log;
            count += 1;
        }
    }
    if (count == 0)
        return 1;
    const double normalising = std::clamp(sceneKey / std::exp(logSum / count), 1.0 / 8, 8.0);
    return std::pow(normalising, sceneShare) * std::pow(typicalCameraGain, 1 - sceneShare);
}

ToneCurve curveForGain(double gain)
{
    return gain == 1 ? standardToneCurve() : exposedStandardCurve(gain, standardToneCurve().size());
}

// The scene's exposure gain, worked out on a thread of its own while the fit goes on:
// only the bounds need it, at the end. Where no thread is to be had, at once.
class SceneGainBeside
{
public:
    SceneGainBeside(const CameraCells &cells, const CameraColour &colour, const CameraMultipliers &balance,
                    bool scene)
    {
        if (!scene)
            return;
        try {
            m_thread = std::thread([this, &cells, &colour, balance] {
                try {
                    m_gain = sceneExposureGain(cells, colour, balance, true);
                } catch (...) {
                    m_failure = std::current_exception();
                }
            });
        } catch (const std::system_error &) {
            m_gain = sceneExposureGain(cells, colour, balance);
        }
    }
    ~SceneGainBeside()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    SceneGainBeside(const SceneGainBeside &) = delete;
    SceneGainBeside &operator=(const SceneGainBeside &) = delete;

    double gain()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_failure)
            std::rethrow_exception(m_failure);
        return m_gain;
    }

private:
    std::thread m_thread;
    double m_gain = 1;
    std::exception_ptr m_failure;
};

// Whether the preview may be tried at all; Fitted where it may.
FitOutcome screenPreview(const PreviewImage &preview, const CameraCells &cells)
{
    if (preview.width == 0 || preview.height == 0 || cells.width == 0 || cells.height == 0
        || preview.rgb.size() != std::size_t(preview.width) * preview.height * 3)
        return FitOutcome::NoPreview;
    if (preview.width < smallestPreviewWidth || preview.height < smallestPreviewHeight)
        return FitOutcome::PreviewTooSmall;
    const double pictureAspect = double(cells.height) / cells.width;
    const double previewAspect = double(preview.height) / preview.width;
    if (std::abs(previewAspect / pictureAspect - 1) > largestAspectDifference)
        return FitOutcome::NotRegistered;
    return FitOutcome::Fitted;
}

FitOutcome screenBlocks(const PreviewBlocks &blocks)
{
    double sum = 0, squares = 0;
    std::size_t clipped = 0;
    for (const Block &block : blocks.blocks) {
        const double l = luma(block.preview);
        sum += l;
        squares += l * l;
        clipped += std::max({block.preview[0], block.preview[1], block.preview[2]}) > clippedLevel;
    }
    const double n = double(blocks.blocks.size());
    if (std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))) < smallestLumaSpread)
        return FitOutcome::PreviewUniform;
    if (double(clipped) > largestClippedShare * n)
        return FitOutcome::TooFewBlocks;
    return FitOutcome::Fitted;
}

// Sums of the developed cells' lumas under a balance, to find the preview by. Luma
// straight from the balanced camera colour: any steady tone mapping serves for finding
// the preview, and a root is cheap.
CellSums registrationLumas(const CameraCells &cells, const CameraColour &colour,
                           const CameraMultipliers &balance)
{
    const unsigned colours = colour.colours == 4 ? 4 : 3;
    std::array<double, 4> weights{{0, 0, 0, 0}};
    for (unsigned c = 0; c < colours; ++c)
        weights[c] = lumaWeights[0] * colour.cameraToSrgb[0][c]
            + lumaWeights[1] * colour.cameraToSrgb[1][c] + lumaWeights[2] * colour.cameraToSrgb[2][c];
    return rootLumaSums(cells, colours, weights, balance, smallestMultiplier(colour, balance));
}

// A block's camera colour, unbalanced; the balance is applied per block, as development would.
struct CameraBlock {
    std::array<float, 4> camera;
    const Block *block;
};

// The blocks the fit can learn from: inside the picture, not black and not clipped in
// every channel in the preview, not clipped on the sensor. total counts all blocks left of the limit.
std::vector<CameraBlock> usableBlocks(const PreviewBlocks &blocks, const Registration &where,
                                      const CameraCells &cells, double rightmostCentre,
                                      unsigned &total)
{
    // Each block on its own, on all usable cores; the usable ones are then kept in order.
    std::vector<CameraBlock> found(blocks.blocks.size(), CameraBlock{{0, 0, 0, 0}, nullptr});
    onRows(unsigned(blocks.blocks.size()), [&](unsigned first, unsigned end) {
        for (unsigned b = first; b < end; ++b) {
            const Block &block = blocks.blocks[b];
            if (block.centreU > rightmostCentre)
                continue;
            CellWindow w;
            if (!windowOf(where, block, blocks.size * 0.5, cells.cellSize, cells.width, cells.height, w))
                continue;
            const double bottom = std::min({block.preview[0], block.preview[1], block.preview[2]});
            if (bottom > clippedLevel || luma(block.preview) < darkLuma)
                continue;
            double sum[4] = {0, 0, 0, 0};
            bool clipped = false;
            for (unsigned y = w.y0; y < w.y1 && !clipped; ++y)
                for (unsigned x = w.x0; x < w.x1; ++x) {
                    const std::size_t i = std::size_t(y) * cells.width + x;
                    clipped = clipped || cells.clipped[i];
                    for (int c = 0; c < 4; ++c)
                        sum[c] += cells.camera[i][c];
                }
            if (clipped)
                continue;
            const double n = double((w.x1 - w.x0) * (w.y1 - w.y0));
            CameraBlock &cb = found[b];
            for (int c = 0; c < 4; ++c)
                cb.camera[c] = float(sum[c] / n);
            cb.block = &block;
        }
    }, 256);
    std::vector<CameraBlock> usable;
    total = 0;
    for (std::size_t b = 0; b < found.size(); ++b) {
        total += blocks.blocks[b].centreU <= rightmostCentre;
        if (found[b].block)
            usable.push_back(found[b]);
    }
    return usable;
}

std::vector<Sample> samplesOf(const std::vector<CameraBlock> &usable, const CameraColour &colour,
                              const CameraMultipliers &balance)
{
    std::vector<Sample> samples;
    samples.reserve(usable.size());
    for (const CameraBlock &cb : usable) {
        Sample s;
        s.developed = developedColour(cb.camera, colour, balance);
        s.preview = cb.block->preview;
        // Busy blocks suffer most from JPEG artefacts and from the registration's last pixel.
        s.weight = 1.0 / (0.002 + cb.block->previewVariance);
        for (int c = 0; c < 3; ++c)
            s.known[c] = cb.block->preview[c] <= clippedLevel;
        if (luma(s.developed) > 1e-5)
            samples.push_back(s);
    }
    return samples;
}

bool looksMonochrome(const std::vector<Sample> &samples)
{
    double chroma = 0, weights = 0;
    for (const Sample &s : samples) {
        if (!s.allKnown())
            continue;
        chroma += s.weight * (std::abs(s.preview[0] - s.preview[1]) + std::abs(s.preview[2] - s.preview[1]));
        weights += s.weight;
    }
    return chroma < monochromeChroma * weights;
}

// The exposure, tone curve and colour matrix that take the samples to the preview.
void fitLook(const std::vector<Sample> &samples, RenderingFit &fit)
{
    fit.exposureGain = fitGain(samples);
    ColourMatrix matrix = identityColourMatrix();
    if (fit.monochrome)
        for (auto &row : matrix)
            row = {lumaWeights[0], lumaWeights[1], lumaWeights[2]};
    ToneCurve curve = fitCurve(samples, matrix, fit.exposureGain);
    HueCorrection hue;
    if (!fit.monochrome) {
        const std::vector<double> weights = relativeWeights(samples);
        for (int round = 0; round < 3; ++round) {
            matrix = fitMatrix(samples, weights, curve);
            curve = fitCurve(samples, matrix, fit.exposureGain);
        }
        // What the matrix leaves, hue by hue; with none the curve is the one fitted last.
        for (int round = 0; round < 2; ++round) {
            hue = fitHue(samples, weights, matrix, curve);
            if (hue.isIdentity())
                break;
            curve = fitCurve(samples, matrix, fit.exposureGain, hue);
        }
    }
    fit.matrix = matrix;
    fit.hue = hue;
    fit.curve = curve;
}

double matrixDeparture(const ColourMatrix &matrix)
{
    double largest = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (i != j)
                largest = std::max(largest, std::abs(matrix[i][j]));
    return largest;
}

// A look beyond the bounds is taken no further than them, on the standard curve: an
// edited preview must not blow a sky or push colours to the matrix's limits. A
// monochrome picture style is followed as it is.
void holdWithinBounds(RenderingFit &fit, double sceneGain)
{
    const double stops = std::log2(fit.exposureGain / sceneGain);
    const double departure = fit.monochrome ? 0 : matrixDeparture(fit.matrix);
    if (std::abs(stops) <= largestExposureDeparture && departure <= largestMatrixDeparture)
        return;
    fit.outcome = FitOutcome::PreviewEdited;
    // What the correction by hue learnt from such a preview is the edit's.
    fit.hue = HueCorrection();
    fit.exposureGain = sceneGain
        * std::exp2(std::clamp(stops, -largestExposureDeparture, largestExposureDeparture));
    fit.curve = curveForGain(fit.exposureGain);
    if (departure > largestMatrixDeparture) {
        const double share = largestMatrixDeparture / departure;
        const ColourMatrix &identity = identityColourMatrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                fit.matrix[i][j] = identity[i][j] + share * (fit.matrix[i][j] - identity[i][j]);
    }
}

} // namespace

RenderingFit defaultRendering(const CameraColour &colour, const CameraCells &cells)
{
    RenderingFit fit;
    const bool scene = !cells.camera.empty();
    fit.whiteBalance = colour.asShotRecorded || !scene ? colour.asShot : neutralGreyBalance(cells, colour);
    fit.exposureGain = scene ? sceneExposureGain(cells, colour, fit.whiteBalance) : 1.0;
    fit.curve = curveForGain(fit.exposureGain);
    return fit;
}

RenderingFit chooseRendering(RawDecoder &decoder, const FitOptions &options)
{
    // The preview only guides the rendering: whatever is wrong with it costs the fit,
    // never the picture.
    std::vector<std::uint8_t> jpeg;
    PreviewImage preview;
    bool usable = false;
    try {
        usable = !options.ignorePreview && decoder.embeddedPreview(jpeg) == Error::Ok
            && decodePreview(jpeg, 320, preview) == Error::Ok;
    } catch (const std::bad_alloc &) {
    }
    return chooseRendering(decoder, usable ? &preview : nullptr, options);
}

RenderingFit chooseRendering(RawDecoder &decoder, const PreviewImage *preview,
                             const FitOptions &options)
{
    const CameraColour colour = decoder.cameraColour();
    try {
        CameraCells cells;
        if (decoder.cameraCells(4, cells) != Error::Ok)
            return defaultRendering(colour);
        if (!preview || options.ignorePreview)
            return defaultRendering(colour, cells);
        return fitRendering(cells, colour, *preview, options);
    } catch (const std::bad_alloc &) {
        return defaultRendering(colour);
    } catch (const std::system_error &) {   // no thread to be had
        return defaultRendering(colour);
    }
}

RenderingFit fitRendering(const CameraCells &cells, const CameraColour &colour,
                          const PreviewImage &preview, const FitOptions &options)
{
    // The default rendering, its exposure set only where the fit stops short of the end.
    RenderingFit fit;
    const bool scene = !cells.camera.empty();
    fit.whiteBalance = colour.asShotRecorded || !scene ? colour.asShot : neutralGreyBalance(cells, colour);
    const auto unfitted = [&cells, &colour, scene](RenderingFit &result) {
        result.exposureGain = scene ? sceneExposureGain(cells, colour, result.whiteBalance) : 1.0;
        result.curve = curveForGain(result.exposureGain);
        return result;
    };
    fit.outcome = screenPreview(preview, cells);
    if (fit.outcome != FitOutcome::Fitted)
        return unfitted(fit);
    const PreviewBlocks blocks = previewBlocks(preview, std::max(2u, preview.width / 96));
    fit.outcome = screenBlocks(blocks);
    if (fit.outcome != FitOutcome::Fitted)
        return unfitted(fit);

    // Found under the starting balance: the recorded one, or the scene's guess.
    CameraMultipliers balance = fit.whiteBalance;
    const Registration where =
        registerPreview(blocks, preview, registrationLumas(cells, colour, balance), cells);
    fit.previewLeft = where.left;
    fit.previewTop = where.top;
    fit.previewScale = where.scale;
    fit.registration = where.score;
    if (where.score < leastRegistrationScore) {
        fit.outcome = FitOutcome::NotRegistered;
        return unfitted(fit);
    }

    const std::vector<CameraBlock> usable = usableBlocks(
        blocks, where, cells, options.leftFraction * preview.width, fit.blocksTotal);
    fit.blocksUsed = unsigned(usable.size());
    if (usable.size() < fewestBlocks || double(usable.size()) < smallestUsedShare * fit.blocksTotal) {
        fit.outcome = FitOutcome::TooFewBlocks;
        return unfitted(fit);
    }

    SceneGainBeside sceneGain(cells, colour, fit.whiteBalance, scene);
    std::vector<Sample> samples = samplesOf(usable, colour, balance);
    fit.monochrome = looksMonochrome(samples);
    if (!colour.asShotRecorded && !fit.monochrome) {
        for (int round = 0; round < 3; ++round)
            if (fitWhiteBalance(samples, colour, balance)) {
                fit.whiteBalanceFitted = true;
                samples = samplesOf(usable, colour, balance);
            }
    }
    fit.whiteBalance = balance;
    fitLook(samples, fit);
    fit.outcome = FitOutcome::Fitted;
    holdWithinBounds(fit, sceneGain.gain());
    return fit;
}

} // namespace imaging
