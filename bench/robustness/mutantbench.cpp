// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-mutant-bench [COUNT [SEED [THREADS]]]
//
// Damages COUNT copies of the sample RAW files (rawmutator.h, from SEED) and puts each
// through the two isolated steps of a conversion, the check of createImageRef and the
// development of saveImage, as JPEG at quality 10. Prints how the files ended, the
// crashes and hangs the worker caught, and the time. Files whose worker crashed are
// kept in ./mutant-crashes for a closer look.

#include "isolationtesting.h"
#include "rawmutator.h"
#include "testsamples.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pairs a sample's mutator with the extension its damaged copies are written under. The pool's
// threads read the same Source objects through const references, so the list must be complete
// before the first thread starts.
struct Source {
    std::string extension;
    robustness::RawMutator mutator;
};

bool writeFile(const std::string &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream buffers, so a full disk may show up only at the flush. A failed open or write
    // leaves the stream in a failed state, so this one test covers those too.
    return bool(file.flush());
}

bool exists(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    // An argument without leading digits parses as 0. With a COUNT of 0 the threads find no index
    // to take and the report is still printed.
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261218;
    // Half the hardware threads by default: 16 give 8. The max covers a single core (1 / 2 = 0)
    // and hardware_concurrency returning 0 when it cannot tell.
    const unsigned threads = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10))
                                      : std::max(1u, std::thread::hardware_concurrency() / 2);

    // Many workers at once: each with a few decoding threads rather than one per core.
    imaging::isolation::setWorkerEnvironment({"OMP_NUM_THREADS=2"});

    std::vector<Source> sources;
    for (const auto &[path, extension] :
         {std::pair<std::string, std::string>{testsamples::eos30dCr2, ".CR2"},
          {testsamples::d30Crw, ".CRW"}}) {
        std::vector<std::uint8_t> bytes = robustness::readFile(path);
        if (bytes.empty()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        sources.push_back({extension, robustness::RawMutator(std::move(bytes))});
        std::printf("%s: %zu header fields to damage\n", path.c_str(),
                    sources.back().mutator.headerFieldCount());
    }

    // mkdtemp replaces the X's in this array and returns a pointer into it, so it must be writable
    // and outlive the threads that build paths from scratch.
    char scratchTemplate[] = "/tmp/velloran-mutants-XXXXXX";
    const char *scratch = mkdtemp(scratchTemplate);
    if (!scratch)
        return 1;
    const std::string crashes = "mutant-crashes";
    mkdir(crashes.c_str(), 0755);

    // Guards outcomes and leftovers while the pool runs; next is atomic and needs no lock.
    std::mutex resultsMutex;
    std::map<std::string, std::uint64_t> outcomes;  // "<mutation> <step>: <error>"
    std::uint64_t leftovers = 0;
    std::atomic<std::uint64_t> next{0};

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // The atomic increment hands each index to one thread, so a slow mutant holds up its
            // own thread and the others carry on with the rest.
            for (std::uint64_t index = next++; index < count; index = next++) {
                // Samples alternate in blocks of five indexes: 0 to 4 use the CR2, 5 to 9 the CRW,
                // 10 to 14 the CR2 again. Index 7 gives 7 / 5 = 1, and 1 % 2 = 1.
                const Source &source = sources[(index / 5) % sources.size()];
                const robustness::Mutant mutant = source.mutator.mutant(seed, index);
                // The index makes the name unique, so threads sharing the scratch folder do not
                // touch each other's files.
                const std::string name = "m" + std::to_string(index) + "-"
                    + robustness::mutationName(mutant.mutation);
                const std::string input = std::string(scratch) + "/" + name + source.extension;
                const std::string output = std::string(scratch) + "/" + name + ".jpg.part";
                if (!writeFile(input, mutant.bytes))
                    continue;

                const auto before = imaging::isolation::workerStatistics();
                std::string step = "probe";
                imaging::isolation::ImageWorker worker;
                const int in = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                imaging::Error result = in < 0 ? imaging::Error::InputUnreadable : worker.probe(in);
                // Development runs only after a successful check, so an outcome listed under
                // "probe" is always an error.
                if (result == imaging::Error::Ok) {
                    step = "develop";
                    const int out = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    result = out < 0 ? imaging::Error::OutputUnwritable
                                     : worker.developAndSave(in, out, imaging::TargetType::Jpeg, 10);
                    if (out >= 0)
                        close(out);
                    if (result != imaging::Error::Ok)
                        std::remove(output.c_str());
                }
                if (in >= 0)
                    close(in);
                const auto after = imaging::isolation::workerStatistics();
                // Counts a failed conversion whose output is still there after the removal above.
                // This has to be looked up before the clean-up below deletes the file.
                const bool left = result != imaging::Error::Ok && exists(output);
                if (after.crashed != before.crashed || after.timedOut != before.timedOut)
                    writeFile(crashes + "/" + name + source.extension, mutant.bytes);
                std::remove(input.c_str());
                std::remove(output.c_str());

                // Taken after the slow work, so threads wait for each other only while they record
                // a result.
                std::lock_guard<std::mutex> lock(resultsMutex);
                leftovers += left;
                ++outcomes[std::string(robustness::mutationName(mutant.mutation)) + " " + step
                           + ": " + imaging::errorText(result)];
            }
            (void)t;
        });
    }
    // Once all threads are joined, the results can be read without the lock.
    for (std::thread &thread : pool)
        thread.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // rmdir removes only an empty folder, which is why each round deletes its input and output.
    rmdir(scratch);

    const auto statistics = imaging::isolation::workerStatistics();
    std::printf("\n%llu mutants from seed %llu on %u threads\n", (unsigned long long)count,
                (unsigned long long)seed, threads);
    for (const auto &[outcome, number] : outcomes)
        std::printf("  %6llu  %s\n", (unsigned long long)number, outcome.c_str());
    std::printf("workers started:        %llu\n", (unsigned long long)statistics.started);
    std::printf("crashes caught:         %llu (inputs kept in ./%s)\n",
                (unsigned long long)statistics.crashed, crashes.c_str());
    std::printf("hangs caught:           %llu (time limit %u ms)\n",
                (unsigned long long)statistics.timedOut, imaging::isolation::limits().timeLimitMs);
    std::printf("partial outputs left:   %llu\n", (unsigned long long)leftovers);
    // Wall time times threads, divided by mutants: 100 s on 8 threads for 10000 mutants is 0.080
    // s. A count of 0 divides by 1 instead.
    std::printf("time:                   %.1f s, %.3f s per mutant per thread\n", seconds,
                seconds * threads / double(count ? count : 1));
    return 0;
}
