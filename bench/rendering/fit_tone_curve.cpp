// SPDX-License-Identifier: GPL-3.0-or-later
// Fits the camera-like rendering to the embedded camera previews of the given RAW
// files: a colour matrix (rows summing to 1, so white stays white) applied to the
// linear sRGB values, then one tone curve for all three channels. Prints both as the
// constants of imaging/pipeline/tonecurve.cpp. Run once; the result is committed.
// Usage: velloran_fit_tone_curve RAW...

#include "imagecompare.h"

#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// One pixel seen twice, at the same place in both pictures; the fit depends on that pairing.
struct Sample {
    std::array<double, 3> linear;   // our development, linear sRGB
    std::array<double, 3> camera;   // the preview, encoded 0..1
};

// The sRGB transfer function backwards, with its straight part near black. An encoded 0.5 gives
// about 0.214 in linear light.
double srgbDecode(double encoded)
{
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// Finds the first rising segment that reaches the level and interpolates within it. With knots 0,
// 0.6 and 1, level 0.3 lies halfway along the first of two segments and gives 0.25. Flat segments
// are passed over, which avoids a division by zero, and a level above the last knot gives 1. The
// knots must not fall from left to right.
double curveInverse(const std::vector<double> &curve, double level)
{
    const std::size_t segments = curve.size() - 1;
    for (std::size_t k = 0; k < segments; ++k)
        if (level <= curve[k + 1] && curve[k + 1] > curve[k])
            return (double(k) + (level - curve[k]) / (curve[k + 1] - curve[k])) / double(segments);
    return 1.0;
}

std::array<double, 3> apply(const Matrix &m, const std::array<double, 3> &x)
{
    std::array<double, 3> y{};
    for (int i = 0; i < 3; ++i)
        y[i] = m[i][0] * x[0] + m[i][1] * x[1] + m[i][2] * x[2];
    return y;
}

// Groups the matrix results by their encoded level, the three channels together, and takes the
// mean camera value near each knot. The knots are then made non-decreasing and continued up to
// white.
std::vector<double> fitCurve(const std::vector<Sample> &samples, const Matrix &m)
{
    std::vector<double> sum(256, 0), count(256, 0);
    for (const Sample &s : samples) {
        const auto x = apply(m, s.linear);
        for (int c = 0; c < 3; ++c) {
            // The matrix can produce values outside 0..1; the index stays within the 256 bins only
            // as long as srgbEncode returns 0..1 for them.
            const int level = int(std::lround(imaging::srgbEncode(x[c]) * 255));
            sum[level] += s.camera[c];
            count[level] += 1;
        }
    }
    const int knots = 33;
    // A knot of -1 is one without a measurement; measured means cannot be negative.
    std::vector<double> curve(knots, -1);
    double total = 0;
    for (double n : count)
        total += n;
    // Knots every 8 levels from the levels around them; only well-measured ones count.
    int lastGood = 1;
    for (int k = 1; k < knots; ++k) {
        double s = 0, n = 0;
        // The windows overlap: knot 1 averages levels 2 to 14 and knot 2 levels 10 to 22. The last
        // knot is centred on 256, so its window is cut to 250 to 255.
        for (int level = std::max(0, k * 8 - 6); level <= std::min(255, k * 8 + 6); ++level) {
            s += sum[level];
            n += count[level];
        }
        // The total counts channel values, three per pixel, so a million samples ask for 6,000
        // values around a knot.
        if (n >= total * 0.002) {
            curve[k] = s / n;
            lastGood = k;
        }
    }
    curve[0] = 0;
    // Goes from left to right because an unmeasured knot takes over its left neighbour's finished
    // value. The running maximum keeps the curve from falling, which curveInverse relies on.
    for (int k = 1; k <= lastGood; ++k)
        curve[k] = std::max(curve[k] < 0 ? curve[k - 1] : curve[k], curve[k - 1]);
    // Above the brightest levels measured, a shoulder keeps the last slope and eases
    // into white, so that highlights clip softly.
    const double step = 1.0 / (knots - 1);
    // The lower limit keeps the reach below finite when the last measured segment is flat.
    const double slope = std::max(0.05, (curve[lastGood] - curve[lastGood - 1]) / step);
    const double room = std::max(1e-6, 1.0 - curve[lastGood]);
    // The shoulder is a parabola that starts with the measured slope and becomes level exactly at
    // white. With the last knot at 0.9 and a slope of 0.8, the room is 0.1 and the reach 0.25;
    // halfway there the curve stands at 0.975.
    const double reach = 2 * room / slope;
    for (int k = lastGood + 1; k < knots; ++k) {
        const double d = (k - lastGood) * step;
        curve[k] = d >= reach ? 1.0 : curve[lastGood] + slope * d - slope * slope * d * d / (4 * room);
    }
    curve.back() = 1;
    return curve;
}

// Least squares for each row with m[i][2] = 1 - m[i][0] - m[i][1].
Matrix fitMatrix(const std::vector<Sample> &samples, const std::vector<double> &curve)
{
    Matrix m{};
    for (int i = 0; i < 3; ++i) {
        double a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
        for (const Sample &s : samples) {
            // Close to black or clipping, the camera value says little about the linear value
            // behind it, so such a pixel is left out even if only one channel is affected.
            if (*std::min_element(s.camera.begin(), s.camera.end()) < 0.02
                || *std::max_element(s.camera.begin(), s.camera.end()) > 0.97)
                continue;
            // The camera value is taken back through the curve to linear light. Putting the third
            // coefficient as 1 minus the other two into the row leaves two unknowns, with the blue
            // value subtracted from the target and from both inputs.
            const double target = srgbDecode(curveInverse(curve, s.camera[i])) - s.linear[2];
            const double u = s.linear[0] - s.linear[2], v = s.linear[1] - s.linear[2];
            a00 += u * u;
            a01 += u * v;
            a11 += v * v;
            b0 += u * target;
            b1 += v * target;
        }
        // Solves the two normal equations by Cramer's rule. This needs samples with varied
        // colours: with nothing but greys, u and v are zero and so is the determinant.
        const double det = a00 * a11 - a01 * a01;
        m[i][0] = (b0 * a11 - b1 * a01) / det;
        m[i][1] = (a00 * b1 - a01 * b0) / det;
        m[i][2] = 1 - m[i][0] - m[i][1];
    }
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW...\n", argv[0]);
        return 2;
    }
    std::vector<Sample> samples;
    for (int i = 1; i < argc; ++i) {
        rendering::CameraReference reference;
        imaging::RawDecoder decoder;
        if (!rendering::loadCameraReference(argv[i], reference)
            || decoder.open(argv[i]) != imaging::Error::Ok
            || decoder.develop() != imaging::Error::Ok) {
            std::fprintf(stderr, "%s: skipped\n", argv[i]);
            continue;
        }
        // The plain curve adds no tone change of its own, so srgbDecode alone takes the rendered
        // bytes back to the linear values being fitted.
        auto table = std::make_unique<imaging::ToneTable>();
        imaging::buildToneTable(rendering::plainSrgbCurve(), *table);
        imaging::RenderedImage picture = imaging::renderImage(decoder.image(), *table);
        rendering::RgbImage plain{picture.width, picture.height,
                                  {picture.rgb.begin(), picture.rgb.end()}};
        const unsigned width = 800;
        const unsigned height = width * reference.preview.height / reference.preview.width;
        // Finds the part of our picture that the preview shows. Without this alignment, the
        // samples would pair different points of the scene.
        const rendering::Area area = rendering::findPreviewArea(plain, reference.preview);
        const rendering::RgbImage ours = rendering::resize(
            rendering::crop(plain, area.left, area.top, area.width, area.height), width, height);
        const rendering::RgbImage camera = rendering::resize(reference.preview, width, height);
        for (std::size_t p = 0; p + 2 < ours.rgb.size(); p += 3) {
            Sample s;
            for (int c = 0; c < 3; ++c) {
                s.linear[c] = srgbDecode(ours.rgb[p + c] / 255.0);
                s.camera[c] = camera.rgb[p + c] / 255.0;
            }
            samples.push_back(s);
        }
    }
    if (samples.empty())
        return 1;

    // Matrix and curve depend on each other, so they are fitted in turn, each with the other held
    // fixed, starting from no colour change. A round ends with the curve, so the printed curve
    // belongs to the printed matrix.
    Matrix m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    std::vector<double> curve = fitCurve(samples, m);
    for (int round = 0; round < 4; ++round) {
        m = fitMatrix(samples, curve);
        curve = fitCurve(samples, m);
    }
    std::printf("    static const ColourMatrix matrix = {{\n");
    for (int i = 0; i < 3; ++i)
        std::printf("        {%.4f, %.4f, %.4f},\n", m[i][0], m[i][1], m[i][2]);
    std::printf("    }};\n");
    std::printf("    static const ToneCurve curve = {\n");
    for (std::size_t k = 0; k < curve.size(); ++k)
        std::printf("%s%.4f,%s", k % 8 == 0 ? "        " : " ", curve[k],
                    k % 8 == 7 || k + 1 == curve.size() ? "\n" : "");
    std::printf("    };\n");
    return 0;
}
