// SPDX-License-Identifier: GPL-3.0-or-later
#include "failurecause.h"

#include "systemerrors.h"

#include <cctype>
#include <cstring>

namespace imaging::pipeline {

namespace {

thread_local std::string cause;

} // namespace

void noteCause(const char *library, const std::string &text)
{
    if (!cause.empty() || text.empty())
        return;
    // "Unexpected end of file" reads as a part of our sentence; "JPEG ..." stays.
    std::string words = text;
    if (words.size() > 1 && std::isupper(static_cast<unsigned char>(words[0]))
        && std::islower(static_cast<unsigned char>(words[1])))
        words[0] = char(std::tolower(static_cast<unsigned char>(words[0])));
    cause = std::string(library) + ": " + words;
}

void noteSystemCause(int errorNumber)
{
    if (cause.empty() && errorNumber != 0)
        cause = std::strerror(errorNumber);
}

Error outputFailure(int errorNumber)
{
    const Error error = outputErrorFor(errorNumber);
    // Where the error has a code of its own ("no space left on device") the system's
    // words would only say it twice.
    if (error == Error::OutputUnwritable)
        noteSystemCause(errorNumber);
    return error;
}

void clearCause()
{
    cause.clear();
}

std::string takeCause()
{
    std::string taken;
    taken.swap(cause);
    return taken;
}

} // namespace imaging::pipeline
