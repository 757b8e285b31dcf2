// SPDX-License-Identifier: GPL-3.0-or-later
#include "testimages.h"

#include <QtGlobal>

#include <cstdlib>

namespace testsupport {

// Measures how far apart two pictures are by scanning their pixels channel by channel, with -1
// kept apart from the real results 0 to 255.
int largestChannelDifference(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return -1;
    // Both sides take one 32-bit layout, so scan lines can be read as QRgb values whatever format
    // the pictures came in.
    const QImage left = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage right = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int largest = 0;
    for (int y = 0; y < left.height(); ++y) {
        const auto *l = reinterpret_cast<const QRgb *>(left.constScanLine(y));
        const auto *r = reinterpret_cast<const QRgb *>(right.constScanLine(y));
        for (int x = 0; x < left.width(); ++x) {
            for (int shift = 0; shift < 32; shift += 8) {
                const int difference = std::abs(int((l[x] >> shift) & 0xff) - int((r[x] >> shift) & 0xff));
                largest = qMax(largest, difference);
            }
        }
    }
    return largest;
}

} // namespace testsupport
