// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Why the current job failed, in the words of the library that found it ("LibRaw:
// unexpected end of file", "libjpeg: ...") or the system's text for an errno. Noted on
// the thread that runs the job, where the failure is returned, never for a failure the
// pipeline goes on from; the first note of a job is its cause.

#include "velloran/imaging.h"

#include <string>

namespace imaging::pipeline {

// Keeps text, prefixed with "library: ", unless the job has a cause already.
void noteCause(const char *library, const std::string &text);
// The system's text for errorNumber.
void noteSystemCause(int errorNumber);
// The output error for errorNumber (outputErrorFor), with its text as the cause.
Error outputFailure(int errorNumber);

// Forgets the cause, at the start of a job.
void clearCause();
// The cause noted since clearCause(), and forgets it.
std::string takeCause();

} // namespace imaging::pipeline
