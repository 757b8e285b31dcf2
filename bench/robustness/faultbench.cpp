// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-fault-bench
//
// Puts each hostile file and file-system fault through the six operations as a
// conversion makes them (a confined worker for each image) and prints, per fault, the
// result, the time it took and what was left in the output folder: inputs that are no
// regular file, inputs replaced, deleted or cut short during the conversion, the five
// kinds of damaged sensor data that once gave black pictures, two runs into one folder,
// the longest names, a worker that tries to break out, and what the system does to a
// run: hard limits below the worker's own, signals to the program's process group or to
// a worker, a worker that never answers, a file too large to be a RAW file, few
// descriptors for a long list, and the leftovers of a killed run. Each row prints the
// result with its cause, the time it took and what was left in the output folder.

#include "velloran/imaging.h"
#include "isolationtesting.h"
#include "previewbomb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <signal.h>
#include <string>
#include <vector>

using imaging::Error;
using imaging::FileAccess;
using imaging::FileDisposition;

namespace {

// main() stops with exit code 1 when this sample can't be read. The CRW sample below is not
// checked there.
const std::string cr2Sample = "/usr/share/doc/rawtran/IMG_5952.CR2";
const std::string crwSample = VELLORAN_SOURCE_DIR "/tests/data/RAW_CANON_D30_SRGB.CRW";

// A file that can't be opened gives an empty vector and no error of its own; main() relies on that
// to notice a sample that is not installed.
std::vector<char> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

bool writeFile(const std::string &path, const std::vector<char> &bytes)
{
    // Truncating lets a row's prepare step put a pristine input over whatever the row before left
    // under the same name.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // Small writes stay in the stream's buffer, so without the flush a full disk would show only
    // in the destructor, after the answer was given.
    return bool(file.flush());
}

std::wstring wide(const std::string &path)
{
    // Each byte becomes one wide character with no decoding, so only ASCII paths come through
    // unchanged.
    return std::wstring(path.begin(), path.end());
}

// Names with a leading dot are included, so that hidden temporaries show up as leftovers. A folder
// that can't be opened gives an empty list.
std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    // readdir() promises no order; sorting keeps the last column the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

// The cause of the last conversion's failure, taken before release() clears it.
std::string conversionCause;

// One conversion; between the image and the output stream, meanwhile() may change the
// world.
Error convert(const std::string &input, const std::string &output, FileDisposition disposition,
              const std::function<void()> &meanwhile = nullptr)
{
    // The null values tell the release loop below which objects were made before a step failed.
    imaging::StreamRef in = nullptr, out = nullptr;
    imaging::ImageRef image = nullptr;
    Error result = imaging::openFileStream(wide(input).c_str(), FileDisposition::OpenExisting,
                                           FileAccess::Read, &in);
    if (result == Error::Ok)
        result = imaging::createImageRef(in, &image);
    // By now the input is open and the image object exists, but the output is not yet opened and
    // nothing is developed, so a change made here falls between the library's two looks at the
    // input.
    if (result == Error::Ok && meanwhile)
        meanwhile();
    if (result == Error::Ok)
        result = imaging::openFileStream(wide(output).c_str(), disposition, FileAccess::Write,
                                         &out);
    if (result == Error::Ok)
        result = imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, out);
    conversionCause = imaging::lastErrorDetail();
    // Whatever was made is released even after a failure. An error from a release counts only if
    // nothing failed earlier, so the first error is the one reported; the output comes last, after
    // the input and the image.
    for (imaging::Object *reference : {in, image, out}) {
        if (!reference)
            continue;
        const Error released = imaging::release(reference);
        if (result == Error::Ok)
            result = released;
    }
    return result;
}

// Byte offsets into the CR2 file: table and frame point at the 0xFF of their JPEG markers,
// scanStart at the first byte of compressed data behind the scan header.
struct SensorData {
    std::size_t table = 0, frame = 0, scanStart = 0, scanEnd = 0;
};

// Answers the offset of the first match at or after from, or npos. The start iterator is computed
// unchecked, so from must not lie beyond the end of bytes.
std::size_t find(const std::vector<char> &bytes, const std::string &what, std::size_t from = 0)
{
    const auto at = std::search(bytes.begin() + std::ptrdiff_t(from), bytes.end(), what.begin(),
                                what.end());
    return at == bytes.end() ? std::string::npos : std::size_t(at - bytes.begin());
}

SensorData locate(const std::vector<char> &bytes)
{
    SensorData data;
    // The marker of a lossless JPEG frame, with the high byte of its length. The explicit size of
    // 3 is needed because a plain literal would end at its zero byte.
    data.frame = find(bytes, std::string("\xff\xc3\x00", 3));
    std::size_t start = 0;
    // Keeps the last start-of-image marker before the frame, since embedded previews have such
    // markers too. With markers at 100, 500 and 900 and the frame at 700, start ends as 500. When
    // no marker is left, find() answers npos, which is not below frame either, and the loop ends.
    for (std::size_t at = 0; (at = find(bytes, "\xff\xd8", at)) < data.frame; ++at)
        start = at;
    // Searching from the start of the frame's own JPEG passes over the Huffman tables of previews
    // stored before it.
    data.table = find(bytes, "\xff\xc4", start);
    const std::size_t scan = find(bytes, "\xff\xda", data.frame);
    // The scan header's length is big-endian and counts its own two bytes but not the marker. With
    // bytes 00 0E the length is 14, so the data begins at scan + 16.
    data.scanStart = scan + 2 + ((std::uint8_t(bytes[scan + 2]) << 8) | std::uint8_t(bytes[scan + 3]));
    data.scanEnd = bytes.size();
    return data;
}

// Runs one fault after another in the same folder and prints a line for each. main() swaps prepare
// between rows to choose the input, and work may fill cause when the failure happened in another
// process.
class Table
{
public:
    explicit Table(std::string folder) : m_folder(std::move(folder))
    {
        std::printf("%-52s %-90s %9s  %s\n", "fault", "result (cause)", "ms", "left in the folder");
    }

    // work() answers the result; its cause is lastErrorDetail() unless work sets cause.
    void row(const char *fault, const std::function<Error()> &work)
    {
        // Both causes are global to the run of rows, so one left from the previous row would
        // otherwise be printed beside this result.
        cause.clear();
        conversionCause.clear();
        // Each row starts from an empty folder, so what is listed afterwards comes from this row.
        // unlink() fails on directories, so the mount point that main() makes stays in place.
        for (const std::string &name : filesIn(m_folder))
            unlink((m_folder + "/" + name).c_str());
        // Runs after the clearing, which would delete its file, and before the clock starts, so
        // writing the input is not timed.
        prepare();
        const auto start = std::chrono::steady_clock::now();
        const Error result = work();
        // A cause set by work() wins. Conversions made by a child leave conversionCause empty
        // here, as that variable belongs to the child's own process.
        if (cause.empty())
            cause = conversionCause;
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        std::string left;
        std::vector<std::string> names = filesIn(m_folder);
        // The bench put this file there itself, so it is no leftover. Other inputs, such as the
        // FIFO or the socket, do appear in the column.
        names.erase(std::remove(names.begin(), names.end(), "input.CR2"), names.end());
        // A name over 24 bytes is cut to 21 and three dots, which again makes 24; the output name
        // of 239 bytes would otherwise break the table.
        for (const std::string &name : names)
            left += (left.empty() ? "" : " ") + (name.size() > 24 ? name.substr(0, 21) + "..." : name);
        // Five names or more are replaced by their number, so 40 outputs print as "40 files".
        if (names.size() > 4)
            left = std::to_string(names.size()) + " files";
        const std::string text = std::string(imaging::errorText(result))
            + (cause.empty() ? std::string() : " (" + cause + ")");
        std::printf("%-52s %-90s %9.1f  %s\n", fault, text.c_str(), ms,
                    left.empty() ? "-" : left.c_str());
    }

    // Stays in force for the following rows until it is replaced, so whatever it captures by
    // reference must live as long as rows still use it.
    std::function<void()> prepare = [] {};
    std::string cause;

private:
    std::string m_folder;
};

// Runs this program again as "--child LIMIT VALUE COMMAND ARGUMENTS..." under a hard
// limit that a process cannot raise again, and answers what the child printed: its
// result code, then its cause.
Error inChild(const std::vector<std::string> &arguments, std::string *cause)
{
    int output[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy that dup2()
    // makes as descriptor 1 does not inherit the flag and so stays open as the child's standard
    // output.
    if (pipe2(output, O_CLOEXEC) != 0)
        return Error::Internal;
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], 1);
        // The first string only fills argv[0]; main() looks for "--child" in argv[1], so LIMIT
        // arrives as argv[2] and VALUE as argv[3].
        std::vector<std::string> all{"/proc/self/exe", "--child"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        // The pointers are taken only once all strings are in place, because a growing vector may
        // move them.
        std::vector<char *> argv;
        for (std::string &argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        // _exit() skips the flushing of stdio, which would print the parent's buffered rows a
        // second time, into the pipe.
        _exit(127);
    }
    // As long as the parent held this end open, the loop below would never see the end of the
    // output.
    close(output[1]);
    std::string text;
    char buffer[512];
    // Zero means that the writing end is closed everywhere. A read interrupted by a signal is
    // tried again; any other error ends the loop with what has arrived.
    for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0)
            text.append(buffer, std::size_t(got));
        else if (errno != EINTR)
            break;
    }
    close(output[0]);
    waitpid(child, nullptr, 0);
    // The exit status is not looked at. A child that was killed, or that stopped before its
    // report, has printed no full line, and that counts as an internal error.
    const std::size_t newline = text.find('\n');
    if (child < 0 || newline == std::string::npos)
        return Error::Internal;
    *cause = text.substr(newline + 1);
    // For "5\nsome cause\n" the code is 5 and the cause "some cause", without the line end that
    // the child's printf added.
    while (!cause->empty() && cause->back() == '\n')
        cause->pop_back();
    return static_cast<Error>(std::stoul(text.substr(0, newline)));
}

// A memory control group of its own below this process's, limited to bytes (cgroup v1
// or v2), for a child to join; empty where none can be made (not root, no controller).
std::string makeMemoryGroup(std::uint64_t bytes)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line, v1, v2;
    while (std::getline(groups, line)) {
        // A line reads number:controllers:path. "4:memory:/a" leads to /sys/fs/cgroup/memory/a and
        // "0::/a" to /sys/fs/cgroup/a.
        const std::size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers == "memory")
            v1 = "/sys/fs/cgroup/memory" + path;
        else if (line.compare(0, 3, "0::") == 0)
            v2 = "/sys/fs/cgroup" + path;
    }
    // A system can list both versions at once; a memory line of version 1 means that the
    // controller is attached there, so it goes first.
    const bool version1 = !v1.empty();
    const std::string group = (version1 ? v1 : v2) + "/velloran-fault-bench";
    // A group left by an earlier run is taken over, as its limit is written anew below.
    if ((!version1 && v2.empty()) || (mkdir(group.c_str(), 0755) != 0 && errno != EEXIST))
        return std::string();
    std::ofstream limit(group + (version1 ? "/memory.limit_in_bytes" : "/memory.max"));
    limit << bytes;
    // The number reaches the kernel only when the buffer is flushed, so a refused limit can be
    // seen only after closing.
    limit.close();
    if (!limit) {
        rmdir(group.c_str());
        return std::string();
    }
    return group;
}

// The child's side: LIMIT is "as", "cpu", "fsize", "nofile", "cgroup" (VALUE the group
// made by makeMemoryGroup(), which the child joins) or "none"; COMMAND "convert
// INPUT OUTPUT" or "run INPUT FOLDER COUNT [OUTPUTS]", the latter converting COUNT links
// to INPUT in FOLDER into OUTPUTS (else FOLDER) as a run does, with the look-ahead, and
// answering the first failure.
int child(int argc, char **argv)
{
    // The program name, "--child", LIMIT, VALUE and COMMAND make five.
    if (argc < 5)
        return 2;
    const std::string limit = argv[2];
    const rlim_t value = std::strtoull(argv[3], nullptr, 10);
    // "cgroup" and "none" give -1, which skips setrlimit(). For "cgroup" the VALUE is a path, and
    // the number parsed from it is not used.
    const int resource = limit == "as" ? RLIMIT_AS : limit == "cpu" ? RLIMIT_CPU
        : limit == "fsize" ? RLIMIT_FSIZE : limit == "nofile" ? RLIMIT_NOFILE : -1;
    // Soft and hard limit are lowered together. Both this and the group below are set before the
    // library is initialised, so processes started from then on inherit them.
    const rlimit lowered{value, value};
    if (resource >= 0 && setrlimit(resource, &lowered) != 0)
        return 2;
    if (limit == "cgroup") {
        std::ofstream members(std::string(argv[3]) + "/cgroup.procs");
        members << getpid();
        members.close();
        if (!members)
            return 2;
    }
    imaging::initialize();
    const std::string command = argv[4];
    // Stands as the answer when the command is unknown or its number of arguments does not fit.
    Error result = Error::BadArgument;
    std::string cause;
    if (command == "convert" && argc == 7) {
        result = convert(argv[5], argv[6], FileDisposition::CreateNew);
        cause = conversionCause;
    } else if (command == "run" && (argc == 8 || argc == 9)) {
        const std::string outputs = argc == 9 ? argv[8] : argv[6];
        const std::string input = argv[5], folder = argv[6];
        const int count = std::atoi(argv[7]);
        std::vector<std::wstring> paths;
        for (int i = 0; i < count; ++i) {
            // The links are named .CRW whatever INPUT is, so a run over the CR2 sample also reads
            // its files under that name.
            const std::string name = folder + "/in" + std::to_string(i) + ".CRW";
            // A hard link gives each conversion an input name of its own without copying the data.
            link(input.c_str(), name.c_str());
            paths.push_back(wide(name));
            paths.push_back(wide(outputs + "/out" + std::to_string(i) + ".jpg"));
        }
        // The plan holds bare pointers into paths, where inputs have even and outputs odd places.
        // It is built in a second loop because a growing vector may move its strings.
        std::vector<imaging::PlannedConversion> planned;
        for (std::size_t i = 0; i < paths.size(); i += 2)
            planned.push_back({paths[i].c_str(), paths[i + 1].c_str(), imaging::TargetType::Jpeg,
                               {10, 0, 0}});
        result = imaging::planConversions(planned.data(), planned.size(), 0);
        // Every file is tried; the first failure is the run's result.
        int converted = 0, convertedAfterAFailure = 0;
        Error first = result;
        // result is the answer to the plan and does not change in this loop. Failures of single
        // files go into first, so they don't stop the run.
        for (int i = 0; i < count && result == Error::Ok; ++i) {
            const std::string name = folder + "/in" + std::to_string(i) + ".CRW";
            const Error one = convert(name, outputs + "/out" + std::to_string(i) + ".jpg",
                                      FileDisposition::CreateNew);
            if (one != Error::Ok && first == Error::Ok) {
                first = one;
                cause = conversionCause;
            }
            converted += one == Error::Ok;
            // Shows whether the run recovers. If the second of three files fails, the cause starts
            // "2 of 3 converted, 1 of them after a failed one".
            convertedAfterAFailure += one == Error::Ok && first != Error::Ok;
            // Removing the link at once keeps the inputs out of the parent's list of leftovers.
            unlink(name.c_str());
        }
        if (result == Error::Ok)
            result = first;
        cause = std::to_string(converted) + " of " + std::to_string(count) + " converted"
            + (result == Error::Ok ? std::string()
                                   : ", " + std::to_string(convertedAfterAFailure)
                                       + " of them after a failed one"
                                       + (cause.empty() ? std::string() : "; " + cause));
        // An empty plan takes the place of the old one before paths, which the old one pointed
        // into, goes out of scope.
        imaging::planConversions(nullptr, 0, 0);
    }
    imaging::terminate();
    // inChild() splits this at the first line end, so the code must stand alone on the first line.
    // The return value is 0 even when the conversion failed.
    std::printf("%u\n%s\n", static_cast<unsigned>(result), cause.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before the scratch folder is made: a child works on the paths its parent passes and
    // must leave no folder of its own.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return child(argc, argv);
    // mkdtemp() writes the chosen name into this array, so it can't be a string constant, and
    // scratch points into it.
    char scratchTemplate[] = "/tmp/velloran-faults-XXXXXX";
    const char *scratch = mkdtemp(scratchTemplate);
    if (!scratch || imaging::initialize() != Error::Ok)
        return 1;
    const std::string folder = scratch;
    const std::string input = folder + "/input.CR2";
    const std::string output = folder + "/output.jpg";
    const std::vector<char> cr2 = readFile(cr2Sample);
    if (cr2.empty())
        return 1;

    Table table(folder);
    table.prepare = [&] { writeFile(input, cr2); };
    table.row("a good CR2 (for comparison)", [&] { return convert(input, output, FileDisposition::CreateNew); });

    const std::string fifo = folder + "/fifo.CR2";
    table.row("a FIFO named .CR2", [&] {
        mkfifo(fifo.c_str(), 0600);
        return convert(fifo, output, FileDisposition::CreateNew);
    });
    table.row("a socket named .CR2", [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address was zeroed and the last byte is left alone, so the path stays terminated.
        std::strncpy(address.sun_path, (folder + "/socket.CR2").c_str(), sizeof address.sun_path - 1);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        const Error result = convert(folder + "/socket.CR2", output, FileDisposition::CreateNew);
        // Closing does not remove the name that bind() made; the next row's clearing does.
        close(fd);
        return result;
    });
    table.row("a device (/dev/zero)", [&] { return convert("/dev/zero", output, FileDisposition::CreateNew); });

    table.row("the input replaced by another file meanwhile", [&] {
        return convert(input, output, FileDisposition::CreateNew, [&] {
            writeFile(folder + "/other", readFile(crwSample));
            // rename() puts another file under the name, while a descriptor opened before still
            // refers to the old one.
            rename((folder + "/other").c_str(), input.c_str());
        });
    });
    table.row("the input deleted meanwhile", [&] {
        return convert(input, output, FileDisposition::CreateNew, [&] { unlink(input.c_str()); });
    });
    table.row("the input cut short meanwhile", [&] {
        // Unlike the two rows above, this changes the very file that is already open, so a
        // descriptor held on it sees the shorter length too.
        return convert(input, output, FileDisposition::CreateNew,
                       [&] { truncate(input.c_str(), off_t(cr2.size() / 2)); });
    });

    // Taken once from the undamaged bytes. The offsets hold for each damaged copy, since no damage
    // moves the bytes before them.
    const SensorData data = locate(cr2);
    const auto damaged = [&](const char *fault, const std::function<void(std::vector<char> &)> &damage) {
        // Captures damage by reference, which ends with this call, so prepare must be set anew
        // before a row that doesn't come through here.
        table.prepare = [&] {
            std::vector<char> bytes = cr2;
            damage(bytes);
            writeFile(input, bytes);
        };
        table.row(fault, [&] { return convert(input, output, FileDisposition::CreateNew); });
    };
    damaged("sensor data of zeros", [&](std::vector<char> &b) {
        std::fill(b.begin() + std::ptrdiff_t(data.scanStart), b.end(), '\0');
    });
    damaged("sensor data of 0xFF bytes", [&](std::vector<char> &b) {
        std::fill(b.begin() + std::ptrdiff_t(data.scanStart), b.end(), '\xff');
    });
    damaged("sensor data of random bytes", [&](std::vector<char> &b) {
        // The fixed seed gives the same bytes on each run, so results can be compared.
        std::mt19937 random(12);
        for (std::size_t i = data.scanStart; i < b.size(); ++i)
            b[i] = char(random() & 0xff);
    });
    damaged("a Huffman table of zeros", [&](std::vector<char> &b) {
        const std::size_t length = (std::uint8_t(b[data.table + 2]) << 8) | std::uint8_t(b[data.table + 3]);
        // Marker and length stay intact, so the segment can still be stepped over. With a length
        // of 66, the bytes from table + 4 up to table + 67 become zero.
        std::fill(b.begin() + std::ptrdiff_t(data.table + 4),
                  b.begin() + std::ptrdiff_t(data.table + 2 + length), '\0');
    });
    // Two bytes of marker and two of length come before the precision.
    damaged("a sample precision of zero", [&](std::vector<char> &b) { b[data.frame + 4] = '\0'; });
    damaged("the header alone (4096 bytes)", [&](std::vector<char> &b) { b.resize(4096); });
    // A preview that no decoder finishes: it costs the fit, never the picture.
    for (const std::string &sample : {cr2Sample, crwSample}) {
        const std::vector<char> original = readFile(sample);
        const std::vector<std::uint8_t> bombed = robustness::withPreview(
                std::vector<std::uint8_t>(original.begin(), original.end()),
                robustness::previewBomb(1728, 1152, 100000));
        // Lies beside the scratch folder, not in it, so neither the clearing nor the list of
        // leftovers touches it; that is why it is unlinked by hand below. The extension of the
        // sample is kept.
        const std::string bombInput =
                folder + "-bomb" + sample.substr(sample.find_last_of('.'));
        table.prepare = [&] {
            writeFile(bombInput, std::vector<char>(bombed.begin(), bombed.end()));
        };
        const std::string row = std::string("a preview of 100,000 refinement scans in a ")
                + (sample == cr2Sample ? "CR2" : "CRW");
        table.row(row.c_str(), [&] { return convert(bombInput, output, FileDisposition::CreateNew); });
        unlink(bombInput.c_str());
    }
    // The loop's prepare refers to variables that are gone now, and the rows below need the good
    // CR2 again.
    table.prepare = [&] { writeFile(input, cr2); };

    table.row("two runs into one folder: the later finisher", [&] {
        // Both found the name free; the first to finish keeps it.
        return convert(input, output, FileDisposition::CreateNew, [&] {
            // This conversion runs from start to end before the outer one opens its output. The
            // row prints the outer one's result, and its cause too, as that is recorded last.
            convert(input, output, FileDisposition::CreateNew);
        });
    });
    for (const std::size_t length : {239u, 255u}) {
        const std::string row = "an output name of " + std::to_string(length) + " bytes";
        table.row(row.c_str(), [&] {
            // Four bytes go to ".jpg", so 239 means 235 letters and the extension.
            return convert(input, folder + "/" + std::string(length - 4, 'n') + ".jpg",
                           FileDisposition::CreateNew);
        });
    }

    // What the system does to a run.
    const auto limited = [&](const char *fault, const char *limit, const std::string &value) {
        table.row(fault, [&] {
            // With the program name and "--child" the child gets seven arguments, the number its
            // convert command asks for.
            return inChild({limit, value, "convert", input, output}, &table.cause);
        });
    };
    // setrlimit() counts this limit in bytes, so the shift by 30 turns 3 GiB into 3221225472.
    limited("a good CR2 under ulimit -v 3 GiB (hard)", "as", std::to_string(3ull << 30));
    limited("a good CR2 under ulimit -t 60 (hard)", "cpu", "60");
    limited("a good CR2 under ulimit -f 512 MiB (hard)", "fsize", std::to_string(512ull << 20));
    limited("a good CR2 under ulimit -v 64 MiB (hard)", "as", std::to_string(64ull << 20));
    limited("a good CR2 under ulimit -f 1 MiB (hard)", "fsize", std::to_string(1ull << 20));
    table.row("40 CRWs of one run under ulimit -n 64", [&] {
        // With 64 descriptors for 40 files, a run that kept input and output of each file open
        // would need 80 and could not finish.
        return inChild({"nofile", "64", "run", crwSample, folder, "40"}, &table.cause);
    });
    table.row("a run after a killed one left a named temporary", [&] {
        // Written inside the row because the clearing before it would delete it. The last column
        // shows whether the run removed it.
        writeFile(folder + "/.velloran-killed00", cr2);
        return inChild({"none", "0", "run", crwSample, folder, "2"}, &table.cause);
    });
    // Root may mount a small file system to fill.
    const std::string small = folder + "/small";
    mkdir(small.c_str(), 0700);
    if (geteuid() == 0 && mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m") == 0) {
        table.row("8 CRWs into a file system of 6 MB", [&] {
            // The links stay in the scratch folder and only the outputs go to the small file
            // system. The last column does not look inside it and shows just the name of the mount
            // point.
            return inChild({"none", "0", "run", crwSample, folder, "8", small}, &table.cause);
        });
        // A lazy unmount detaches the file system even if something still holds it, so the
        // directory can be removed next.
        umount2(small.c_str(), MNT_DETACH);
    }
    rmdir(small.c_str());
    // The memory a cgroup leaves a run: all of it converts within the limit, and a
    // limit too low for any one file fails it with that cause, the program unharmed.
    for (const std::uint64_t megabytes : {500u, 100u}) {
        const std::string group = makeMemoryGroup(std::uint64_t(megabytes) << 20);
        if (group.empty())
            break;
        const std::string row = megabytes == 500u
            ? "30 good CR2s of one run in a cgroup of 500 MB"
            : "a good CR2 in a cgroup of 100 MB";
        table.row(row.c_str(), [&] {
            return megabytes == 500u
                ? inChild({"cgroup", group, "run", cr2Sample, folder, "30"}, &table.cause)
                : inChild({"cgroup", group, "convert", input, output}, &table.cause);
        });
        // A control group can be removed only when no process is left in it; inChild() has waited
        // for the child by then.
        rmdir(group.c_str());
    }
    table.row("a sparse file of 600 MB named .CR2", [&] {
        const std::string huge = folder + "/huge.CR2";
        const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Only the length is set and no data is written, so the file claims 629145600 bytes but
        // takes hardly any disk space.
        const bool made = fd >= 0 && ftruncate(fd, off_t(600) << 20) == 0;
        if (fd >= 0)
            close(fd);
        const Error result = made ? convert(huge, output, FileDisposition::CreateNew)
                                  : Error::Internal;
        unlink(huge.c_str());
        return result;
    });
    table.row("SIGINT to the group of a program that ignores it", [&] {
        // In a group of its own, the bench reaches no one else.
        if (getpgrp() != getpid())
            setpgid(0, 0);
        // The former handling is kept in before and put back after the conversion, so that the
        // bench can be interrupted again.
        struct sigaction ignored {}, before {};
        ignored.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignored, &before);
        imaging::isolation::setJobHook([](int, const std::string &job) {
            if (job == "develop")
                kill(0, SIGINT);
        });
        const Error result = convert(input, output, FileDisposition::CreateNew);
        imaging::isolation::setJobHook(nullptr);
        sigaction(SIGINT, &before, nullptr);
        return result;
    });
    table.row("kill -9 of the worker as it develops", [&] {
        bool killed = false;
        // The flag limits the kill to the first develop job, so a second attempt would be left to
        // finish. The hook refers to a local variable and must be removed before the row returns.
        imaging::isolation::setJobHook([&killed](int pid, const std::string &job) {
            if (job == "develop" && !killed) {
                killed = true;
                kill(pid, SIGKILL);
            }
        });
        const Error result = convert(input, output, FileDisposition::CreateNew);
        imaging::isolation::setJobHook(nullptr);
        return result;
    });

    // This is not undone, so the rows that need the regular worker have to stand above this line.
    imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);
    const auto hostile = [&](const char *fault, const std::string &behaviour) {
        table.prepare = [&] {
            // The input is no image here but a single line of text that names the behaviour for
            // the test worker.
            const std::string line = "VELLORAN-TEST: " + behaviour + "\n";
            writeFile(input, std::vector<char>(line.begin(), line.end()));
        };
        table.row(fault, [&] { return convert(input, output, FileDisposition::CreateNew); });
    };
    hostile("a worker that opens a file by name", "open /etc/passwd");
    // The path lies in the scratch folder, so a file created there shows up in the last column.
    hostile("a worker that starts /bin/sh", "exec " + folder + "/shell-ran");
    hostile("a worker that connects a socket", "connect /run/dbus/system_bus_socket");
    hostile("a worker that traces the program", "trace parent");
    hostile("a worker that forks a daemon", "daemon vdaemon-bench");
    hostile("a worker that writes outside its output", "write elsewhere");
    imaging::isolation::Limits limits = imaging::isolation::defaultLimits();
    // Shortened for the one row that hangs; the defaults are put back right after it.
    limits.timeLimitMs = 2000;
    imaging::isolation::setLimits(limits);
    hostile("a read that never returns (time limit 2 s)", "hang");
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());

    imaging::terminate();
    // rmdir() removes only an empty folder, so the files of the last row go first.
    for (const std::string &name : filesIn(folder))
        unlink((folder + "/" + name).c_str());
    rmdir(scratch);
    return 0;
}
