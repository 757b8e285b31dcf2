// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A file that replaces its target only when it is complete: the data goes to a
// temporary file in the target's folder (so that the final rename is atomic), which
// commit() moves into place and the destructor removes when there was no commit.

#include "velloran/imaging.h"

#include <string>

namespace imaging {

class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file beside targetPath; fails when the folder is missing,
    // not writable, or the target is a folder itself.
    Error create(const std::string &targetPath);

    const std::string &targetPath() const { return m_targetPath; }
    const std::string &temporaryPath() const { return m_temporaryPath; }

    // Flushes the temporary file to disk and renames it over the target.
    Error commit();
    // Removes the temporary file, leaving the target as it was.
    void discard();

private:
    std::string m_targetPath;
    std::string m_temporaryPath;
};

// The output error for a failed system call's errno.
Error outputErrorFor(int errorNumber);

} // namespace imaging
