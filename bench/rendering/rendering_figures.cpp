// SPDX-License-Identifier: GPL-3.0-or-later
// Figures of renderings against the camera's embedded preview, one line per rendering.
// Usage: velloran_rendering_figures RAW [NAME=IMAGE...]
// The RAW file is first rendered through the imaging library as a conversion does (and
// the same development without the detail pass), then as if it had no preview, then
// with the fit seeing only the left half of the preview, scored on the right half.

#include "imagecompare.h"

#include "detail.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using rendering::RgbImage;

// The result of one renderOurs() call. The two images are filled only after development has
// succeeded, so main() takes an empty image.rgb as the sign of a failed rendering; fit and fitMs
// may be set even then.
struct Rendered {
    RgbImage image;
    // The same development and tone rendering as image, copied before the detail pass, so
    // differences between the two come from that pass alone.
    RgbImage withoutDetail;
    imaging::RenderingFit fit;
    double fitMs = 0;
};

// Opens and unpacks the file anew on each call, so no decoder state passes from one rendering to
// the next. The options reach only chooseRendering(); the other steps are the same for each
// caller, and differences between main()'s renderings come from the fit.
bool renderOurs(const std::string &rawPath, const imaging::FitOptions &options, Rendered &out)
{
    imaging::RawDecoder decoder;
    if (decoder.open(rawPath) != imaging::Error::Ok || decoder.unpack() != imaging::Error::Ok)
        return false;
    // The clock covers the choice of the rendering alone, not the unpacking before it or the
    // development after it.
    const auto start = std::chrono::steady_clock::now();
    out.fit = imaging::chooseRendering(decoder, options);
    out.fitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    auto table = std::make_unique<imaging::ToneTable>();
    imaging::buildToneTable(out.fit.curve, *table);
    if (decoder.develop(out.fit.matrix, imaging::developmentBalance(out.fit)) != imaging::Error::Ok)
        return false;
    imaging::RenderedImage picture = imaging::renderImage(decoder.image(), *table, out.fit.hue);
    // This copy has to be taken before enhanceDetail(), which changes picture in place.
    out.withoutDetail.width = picture.width;
    out.withoutDetail.height = picture.height;
    out.withoutDetail.rgb.assign(picture.rgb.begin(), picture.rgb.end());
    imaging::enhanceDetail(picture);
    out.image.width = picture.width;
    out.image.height = picture.height;
    out.image.rgb.assign(picture.rgb.begin(), picture.rgb.end());
    return true;
}

// The column widths mirror those in printRow() and must change with them. dE00clip is 9 wide
// because its figure is built from three parts: 5 for the error, 1 for the slash and 3 for the
// number of blocks, as in " 2.41/37 ".
void printHeader()
{
    std::printf("  %-36s %7s %7s %6s %9s %6s %7s %7s %6s %6s\n", "rendering", "plain", "regist",
                "dE00", "dE00clip", "L*", "clip%", "detail", "lumaN", "chroN");
}

void printRow(const char *name, const rendering::Figures &f)
{
    std::printf("  %-36s %7.2f %7.2f %6.2f %5.2f/%-3u %6.1f %7.2f %7.1f %6.2f %6.2f\n", name,
                f.plainPsnr, f.registeredPsnr, f.deltaE, f.nearClippedDeltaE,
                f.nearClippedBlocks, f.meanLightness, f.clippedPercent, f.detail, f.lumaNoise,
                f.chromaNoise);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW [NAME=IMAGE...]\n", argv[0]);
        return 2;
    }
    const std::string raw = argv[1];
    rendering::CameraReference reference;
    if (!rendering::loadCameraReference(raw, reference)) {
        std::fprintf(stderr, "%s: no embedded preview or not developable\n", raw.c_str());
        return 1;
    }
    std::printf("%s  (preview %ux%u)\n", raw.c_str(), reference.preview.width, reference.preview.height);
    printHeader();
    // The preview scored against itself gives a reference row: its lightness, clipped share,
    // detail and noise are what the rows below are read against.
    const rendering::Figures camera = rendering::previewFigures(reference);
    printRow("camera's embedded JPEG", camera);

    // Kept to the end of main(): the detail-pass figures, the held-out comparison and the goals
    // all use this rendering again.
    Rendered ours;
    rendering::Figures oursFigures, plainFigures, unguidedFigures;
    double overshoot = 0, chromaKept = 0;
    if (renderOurs(raw, {}, ours)) {
        oursFigures = rendering::figuresOf(reference, ours.image);
        printRow("velloran", oursFigures);
        const imaging::RenderingFit &fit = ours.fit;
        std::printf("    fit: %s; wb %.3f/%.3f%s; gain %.2f; blocks %u/%u; registration %.3f at "
                    "%.1f,%.1f x%.3f%s; %.1f ms\n",
                    imaging::fitOutcomeText(fit.outcome), fit.whiteBalance[0], fit.whiteBalance[2],
                    fit.whiteBalanceFitted ? " (fitted)" : "", fit.exposureGain, fit.blocksUsed,
                    fit.blocksTotal, fit.registration, fit.previewLeft, fit.previewTop,
                    fit.previewScale, fit.monochrome ? "; monochrome" : "", ours.fitMs);
        std::printf("    matrix %.3f %.3f %.3f / %.3f %.3f %.3f / %.3f %.3f %.3f\n", fit.matrix[0][0],
                    fit.matrix[0][1], fit.matrix[0][2], fit.matrix[1][0], fit.matrix[1][1],
                    fit.matrix[1][2], fit.matrix[2][0], fit.matrix[2][1], fit.matrix[2][2]);
        if (fit.hue.isIdentity()) {
            std::printf("    hue correction: none\n");
        } else {
            // Each channel has seven weights, printed in the order of the label. The last four
            // terms measure colourfulness and are 0 for a grey: r, g, b of 0.8, 0.5, 0.2 give 0.3,
            // 0.3, 0.6 and 0.9, while 0.5, 0.5, 0.5 gives 0 for each.
            std::printf("    hue correction, weights of r g b |r-g| |g-b| |b-r| 3max-r-g-b by channel:");
            for (const auto &channel : fit.hue.weights)
                std::printf(" %.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f", channel[0], channel[1], channel[2],
                            channel[3], channel[4], channel[5], channel[6]);
            std::printf("\n");
        }
    }
    if (!ours.image.rgb.empty()) {
        plainFigures = rendering::figuresOf(reference, ours.withoutDetail);
        printRow("velloran, no detail pass", plainFigures);
        // Both measures take the picture before the detail pass first and the one after it second;
        // swapped arguments would still compile, but would measure the pass backwards.
        overshoot = rendering::edgeOvershootPercent(ours.withoutDetail, ours.image);
        chromaKept = rendering::texturedChromaKeptPercent(ours.withoutDetail, ours.image);
        std::printf("    detail pass: edge overshoot %.2f %% of strong edges, textured chroma kept %.1f %%\n",
                    overshoot, chromaKept);
    }
    // Shows what a file without a usable preview would get. The preview is still used for scoring,
    // only not for the fit.
    imaging::FitOptions noPreview;
    noPreview.ignorePreview = true;
    Rendered unguided;
    if (renderOurs(raw, noPreview, unguided)) {
        unguidedFigures = rendering::figuresOf(reference, unguided.image);
        printRow("velloran, preview ignored", unguidedFigures);
        std::printf("    default: wb %.3f/%.3f, gain %.2f\n", unguided.fit.whiteBalance[0],
                    unguided.fit.whiteBalance[2], unguided.fit.exposureGain);
    }
    // Checks that the fit carries over to picture content it has not seen: it learns from the left
    // half and is scored on the right half only.
    imaging::FitOptions leftHalf;
    leftHalf.leftFraction = 0.5;
    Rendered heldOut;
    if (renderOurs(raw, leftHalf, heldOut)) {
        const rendering::Figures right = rendering::rightHalfFigures(reference, heldOut.image);
        // The rendering fitted on the whole preview, scored on the same right half, is the
        // yardstick. If it reaches 30.4 dB and the held-out one 30.0, seeing that half was worth
        // 0.4 dB.
        const rendering::Figures rightAll = rendering::rightHalfFigures(reference, ours.image);
        std::printf("    held out: fit on the left half, right half scored: %.2f dB registered, "
                    "dE00 %.2f (fit on all: %.2f dB, dE00 %.2f); that fit: %s, wb %.3f/%.3f, gain %.2f\n",
                    right.registeredPsnr, right.deltaE, rightAll.registeredPsnr, rightAll.deltaE,
                    imaging::fitOutcomeText(heldOut.fit.outcome), heldOut.fit.whiteBalance[0],
                    heldOut.fit.whiteBalance[2], heldOut.fit.exposureGain);
    }
    // Zero stands for no RawTherapee figure yet, and leaves that goal out of the last line.
    double rawTherapeeDetail = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        // Splits at the first equals sign, so "a=b=c.jpg" is named "a" and read from "b=c.jpg". An
        // argument without one serves as both name and path.
        const std::size_t equals = argument.find('=');
        const std::string name = equals == std::string::npos ? argument : argument.substr(0, equals);
        const std::string path = equals == std::string::npos ? argument : argument.substr(equals + 1);
        RgbImage image;
        // An unreadable image gets its own row and the loop goes on, so one bad path does not cost
        // the remaining figures.
        if (!rendering::loadImage(path, image)) {
            std::printf("  %-36s unreadable\n", name.c_str());
            continue;
        }
        const rendering::Figures figures = rendering::figuresOf(reference, image);
        printRow(name.c_str(), figures);
        // rfind() from position 0 can match only at the start, which makes this a case-sensitive
        // prefix test. The first such image with a detail figure above zero sets the goal; later
        // ones are only printed as rows.
        if (name.rfind("rawtherapee", 0) == 0 && rawTherapeeDetail == 0)
            rawTherapeeDetail = figures.detail;
    }
    if (ours.image.rgb.empty())
        return 0;
    // The goals of our rendering, each with its figure.
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    // The verdicts compare the unrounded figures, so a dE00 of 2.004 prints as 2.00 and still
    // counts as MISSED.
    std::printf("  goals: registered PSNR %.2f >= 28.5 %s; dE00 %.2f <= 2.0 %s; ", oursFigures.registeredPsnr,
                verdict(oursFigures.registeredPsnr >= 28.5), oursFigures.deltaE, verdict(oursFigures.deltaE <= 2.0));
    // Without near-clipped blocks there is no mean to judge, so the line says so instead of giving
    // a verdict.
    if (oursFigures.nearClippedBlocks)
        std::printf("near-clipped dE00 %.2f <= 3.0 %s; ", oursFigures.nearClippedDeltaE,
                    verdict(oursFigures.nearClippedDeltaE <= 3.0));
    else
        std::printf("no near-clipped blocks; ");
    std::printf("preview ignored dE00 %.2f <= 6.0 %s;\n", unguidedFigures.deltaE, verdict(unguidedFigures.deltaE <= 6.0));
    // The noise limit is not a fixed number but the same rendering's figure before the detail
    // pass, so the goal is that the pass adds no noise to flat areas. Three decimals keep small
    // differences visible. Edge overshoot is printed without a limit.
    std::printf("         flat luma noise %.3f <= %.3f without the detail pass %s; edge overshoot %.2f %%; "
                "textured chroma kept %.3f %% >= 97 %s",
                oursFigures.lumaNoise, plainFigures.lumaNoise, verdict(oursFigures.lumaNoise <= plainFigures.lumaNoise),
                overshoot, chromaKept, verdict(chromaKept >= 97));
    if (rawTherapeeDetail > 0)
        std::printf("; detail %.1f >= RawTherapee's %.1f %s", oursFigures.detail, rawTherapeeDetail,
                    verdict(oursFigures.detail >= rawTherapeeDetail));
    std::printf("\n");
    // A missed goal does not change the exit status; a script has to look for MISSED in the
    // output. Only wrong usage (2) and a failed camera reference (1) are reported through it.
    return 0;
}
