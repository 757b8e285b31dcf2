// SPDX-License-Identifier: GPL-3.0-or-later
// Converts one RAW file through the six imaging operations, as the program does.
// Usage: velloran_convert_once INPUT OUTPUT jpeg|tiff [QUALITY]

#include "velloran/imaging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char *utf8)
{
    std::wstring result;
    std::mbstate_t state{};
    const std::size_t length = std::mbsrtowcs(nullptr, &utf8, 0, &state);
    if (length == std::size_t(-1))
        return result;
    result.resize(length);
    std::mbsrtowcs(result.data(), &utf8, length, &state);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT jpeg|tiff [QUALITY]\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");
    const bool jpeg = std::strcmp(argv[3], "jpeg") == 0;
    const std::uint32_t quality = argc > 4 ? std::uint32_t(std::atoi(argv[4])) : 10;

    using namespace imaging;
    initialize();
    StreamRef input = nullptr, output = nullptr;
    ImageRef image = nullptr;
    Error result = openFileStream(wide(argv[1]).c_str(), FileDisposition::OpenExisting,
                                  FileAccess::Read, &input);
    if (result == Error::Ok)
        result = createImageRef(input, &image);
    if (result == Error::Ok)
        result = openFileStream(wide(argv[2]).c_str(), FileDisposition::CreateAlways,
                                FileAccess::Write, &output);
    if (result == Error::Ok)
        result = saveImage(image, jpeg ? TargetType::Jpeg : TargetType::Tiff,
                           SaveSettings{quality, 0, 0}, output);
    for (Object *reference : {input, image, output})
        if (reference) {
            const Error released = release(reference);
            if (result == Error::Ok)
                result = released;
        }
    terminate();
    if (result != Error::Ok) {
        std::fprintf(stderr, "%s failed: %s.\n", argv[1], errorText(result));
        return 1;
    }
    return 0;
}
