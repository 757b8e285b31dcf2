// SPDX-License-Identifier: GPL-3.0-or-later
// Converts one RAW file as the program does, through convertRawFile.
// Usage: velloran_convert_once INPUT OUTPUT jpeg|tiff [QUALITY]

#include "rawconversion.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT jpeg|tiff [QUALITY]\n", argv[0]);
        return 2;
    }
    const bool jpeg = std::strcmp(argv[3], "jpeg") == 0;
    const int quality = argc > 4 ? std::atoi(argv[4]) : 10;

    imaging::initialize();
    const imaging::Error result = convertRawFile(QString::fromUtf8(argv[1]),
                                                 QString::fromUtf8(argv[2]), jpeg, quality);
    imaging::terminate();
    if (result != imaging::Error::Ok) {
        std::fprintf(stderr, "%s failed: %s.\n", argv[1],
                     conversionErrorText(result).toUtf8().constData());
        return 1;
    }
    return 0;
}
