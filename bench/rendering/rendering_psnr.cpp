// SPDX-License-Identifier: GPL-3.0-or-later
// PSNR of renderings against the camera's embedded preview, on copies of the
// camera's area scaled to 800 pixels wide.
// Usage: velloran_rendering_psnr RAW [OUTPUT-IMAGE...]
// Without output images, the RAW file is rendered through the imaging library's
// pipeline with its standard curve (that of files without a usable preview) and with a
// plain sRGB curve.

#include "imagecompare.h"

#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <cstdio>
#include <memory>

namespace {

bool renderWith(const std::string &rawPath, const imaging::ColourMatrix &matrix,
                const imaging::ToneCurve &curve, rendering::RgbImage &out)
{
    imaging::RawDecoder decoder;
    if (decoder.open(rawPath) != imaging::Error::Ok || decoder.develop(matrix) != imaging::Error::Ok)
        return false;
    auto table = std::make_unique<imaging::ToneTable>();
    imaging::buildToneTable(curve, *table);
    imaging::RenderedImage picture = imaging::renderImage(decoder.image(), *table);
    out.width = picture.width;
    out.height = picture.height;
    out.rgb.assign(picture.rgb.begin(), picture.rgb.end());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW [OUTPUT-IMAGE...]\n", argv[0]);
        return 2;
    }
    rendering::CameraReference reference;
    if (!rendering::loadCameraReference(argv[1], reference)) {
        std::fprintf(stderr, "%s: no embedded preview or not developable\n", argv[1]);
        return 1;
    }
    auto report = [&](const char *name, const rendering::RgbImage &image) {
        std::printf("%-44s %6.2f dB registered, %6.2f dB whole area  (%ux%u)\n", name,
                    rendering::registeredPsnr(image, reference.preview),
                    rendering::psnrAgainstPreview(reference, image), image.width, image.height);
    };
    if (argc == 2) {
        rendering::RgbImage image;
        if (renderWith(argv[1], imaging::identityColourMatrix(), imaging::standardToneCurve(), image))
report("velloran pipeline, standard curve", image);
        if (renderWith(argv[1], imaging::identityColourMatrix(), rendering::plainSrgbCurve(), image))
report("velloran pipeline, plain sRGB curve", image);
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        rendering::RgbImage image;
        if (!rendering::loadImage(argv[i], image)) {
            std::printf("%-40s unreadable\n", argv[i]);
            continue;
        }
        report(argv[i], image);
    }
    return 0;
}
