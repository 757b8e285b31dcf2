// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace imaging {

// The MD5 digest of the bytes, as 32 upper-case hexadecimal digits: the name that the
// JPEG form of extended XMP gives each extension.
std::string md5Hex(const std::string &bytes);

} // namespace imaging
