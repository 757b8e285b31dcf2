// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace imaging {

// The threads worth starting for one image: the cores this process may run on,
// at most eight, beyond which memory bandwidth and not arithmetic sets the pace.
unsigned usableThreads();

// Bands of rows of this size, one a thread.
unsigned rowsPerThread(unsigned rows);

// Runs work(first, end) over bands of `each` rows (by default one band a thread), each
// band on a thread of its own; the calling thread takes the first.
template <typename Work>
void onRows(unsigned rows, const Work &work, unsigned each = 0)
{
    if (each == 0)
        each = std::max(1u, rowsPerThread(rows));
    const unsigned workers = (rows + each - 1) / each;
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker) {
        const unsigned first = worker * each, end = std::min(rows, first + each);
        if (first < end)
            threads.emplace_back([&work, first, end] { work(first, end); });
    }
    work(0, std::min(rows, each));
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace imaging
