// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The XMP sidecars that photo managers keep beside a RAW file: IMG_0001.xmp (as
// Lightroom names it) and IMG_0001.CR2.xmp (as darktable does). They are opened here and
// read by the worker, like the RAW file itself.

#include "filedescriptor.h"
#include "inputfile.h"

#include <string>
#include <vector>

namespace imaging {

struct Sidecar {
    FileDescriptor file;
    FileIdentity identity;
};

// The sidecars of the RAW file at rawPath that are regular files, the one of the file's
// whole name last, so that it wins. Opened without following a link, since a sidecar
// named by a link could be any file. One larger than the worker reads is left out, and
// *tooLarge set.
std::vector<Sidecar> openSidecars(const std::string &rawPath, bool *tooLarge);

// Their identities, for telling whether a result made with them still holds, and their
// descriptors, for the worker.
std::vector<FileIdentity> identitiesOf(const std::vector<Sidecar> &sidecars);
std::vector<int> descriptorsOf(const std::vector<Sidecar> &sidecars);

} // namespace imaging
