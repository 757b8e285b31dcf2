// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A file that takes its name only when it is complete: the data goes to an unnamed
// file in the target's folder (O_TMPFILE; a short hidden name where the file system
// has none), which commit() links into place. A program killed before that leaves
// nothing behind, and the temporary name does not lengthen the target's.

#include "systemerrors.h"
#include "velloran/imaging.h"

#include <string>

#include <time.h>

namespace imaging {

// Removes the named temporary files (a file system without O_TMPFILE) that runs killed
// before they could remove them left in the folder: only files of this program's own
// name pattern, made before madeBefore, that no live run holds (each holds a lock on
// every temporary file it has open).
void removeLeftoverTemporaries(int folderFd, const timespec &madeBefore);
// When this process started: no temporary file made since can be a leftover.
timespec processStart();

class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates the temporary file in targetPath's folder; fails when the folder is
    // missing, not writable, or the target is a folder itself. With replace, commit()
    // replaces a file at targetPath (keeping its permissions); without, it puts the
    // file in place only if the name is still free then.
    Error create(const std::string &targetPath, bool replace);

    // The temporary file, open for reading and writing.
    int descriptor() const { return m_fd; }
    // The target's folder.
    int folderDescriptor() const { return m_folderFd; }
    // As given to create().
    const std::string &targetPath() const { return m_targetPath; }

    // Swaps the temporary files of the two, both created in the same folder, so that
    // this one commits what prepared holds, under this one's target and rule; fails
    // with nothing changed otherwise.
    Error takeFileOf(OutputFile &prepared);

    // Flushes the file to disk and gives it the target's name.
    Error commit();
    // Drops the file, leaving the target as it was.
    void discard();

private:
    Error linkInPlace();

    int m_folderFd = -1;
    int m_fd = -1;
    std::string m_targetPath;
    std::string m_fileName;     // in the folder
    std::string m_temporaryName;  // the named fallback's, else empty
    bool m_replace = false;
};

} // namespace imaging
