// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace imaging {

// The threads worth starting for one image: the cores this process may run on,
// at most eight, beyond which memory bandwidth and not arithmetic sets the pace.
unsigned usableThreads();

} // namespace imaging
