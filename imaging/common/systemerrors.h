// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a failed system call means for the conversion, on both sides of the worker.

#include "velloran/imaging.h"

namespace imaging {

// The output error for a failed system call's errno.
Error outputErrorFor(int errorNumber);

} // namespace imaging
