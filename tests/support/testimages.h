// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>

namespace testsupport {

// The largest difference of one channel (alpha, red, green, blue; 0..255) between two
// pictures of the same size, compared as premultiplied ARGB, so that the colour of a
// fully transparent pixel does not count; -1 when their sizes differ or one is null.
// Drawing and decoding code may round differently on another processor, so pictures
// are compared with a small tolerance, never by their file bytes.
int largestChannelDifference(const QImage &a, const QImage &b);

} // namespace testsupport
