// SPDX-License-Identifier: GPL-3.0-or-later
// Compiled into every test and benchmark that links velloran_imaging_testing: they run
// from the build tree, where no worker stands beside them.

#include "isolationtesting.h"

namespace {

const bool builtWorkerChosen = [] {
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    return true;
}();

} // namespace
