// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Runs without look-ahead, for tests and benchmarks that compare a run with and without
// it. A program linked with velloran_lookahead_switch reaches imaging::planConversions()
// through this switch (the linker's --wrap): while it is off, every call is answered Ok
// and goes no further, so that nothing is developed ahead and each file develops at its
// save, as with a library that took no list. Set it between runs, not during one.
namespace testsupport {

void setLookAheadEnabled(bool enabled);
bool lookAheadEnabled();

} // namespace testsupport
