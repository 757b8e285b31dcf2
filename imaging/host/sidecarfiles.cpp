// SPDX-License-Identifier: GPL-3.0-or-later
#include "sidecarfiles.h"

#include "workerprotocol.h"

#include <utility>

#include <fcntl.h>

namespace imaging {

namespace {

// Finds the XMP files that may belong to a RAW file and holds them open. openSidecars() builds one
// or two names, and openSidecar() appends each file that opens, can be identified and is within
// the size limit. The other two functions list identities and descriptors in that same order.
void openSidecar(const std::string &path, std::vector<Sidecar> &sidecars, bool *tooLarge)
{
    // O_NONBLOCK: a FIFO of that name must not hold the conversion up.
    FileDescriptor file(
            ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    FileIdentity identity;
    if (file.get() < 0 || !identify(file.get(), &identity))
        return;
    if (identity.size > off_t(protocol::sidecarBytes))
        *tooLarge = true;
    else
        sidecars.push_back(Sidecar{std::move(file), identity});
}

} // namespace

std::vector<Sidecar> openSidecars(const std::string &rawPath, bool *tooLarge)
{
    *tooLarge = false;
    const std::size_t slash = rawPath.rfind('/');
    const std::size_t dot = rawPath.rfind('.');
    std::vector<std::string> names;
    // A dot counts only inside the file name, and not right after a slash: "a.b/IMG" and "a/.CR2"
    // get just the whole-name form, while "a/IMG.CR2" also gets "a/IMG.xmp".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        names.push_back(rawPath.substr(0, dot) + ".xmp");
    names.push_back(rawPath + ".xmp");
    std::vector<Sidecar> sidecars;
    for (const std::string &name : names)
        openSidecar(name, sidecars, tooLarge);
    return sidecars;
}

std::vector<FileIdentity> identitiesOf(const std::vector<Sidecar> &sidecars)
{
    std::vector<FileIdentity> identities;
    for (const Sidecar &sidecar : sidecars)
        identities.push_back(sidecar.identity);
    return identities;
}

std::vector<int> descriptorsOf(const std::vector<Sidecar> &sidecars)
{
    std::vector<int> descriptors;
    // The Sidecar entries keep the files, so they must outlive any use of these numbers.
    for (const Sidecar &sidecar : sidecars)
        descriptors.push_back(sidecar.file.get());
    return descriptors;
}

} // namespace imaging
