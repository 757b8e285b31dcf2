// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-fault-bench
//
// Puts each hostile file and file-system fault through the six operations as a
// conversion makes them (a confined worker for each image) and prints, per fault, the
// result, the time it took and what was left in the output folder: inputs that are no
// regular file, inputs replaced, deleted or cut short during the conversion, the five
// kinds of damaged sensor data that once gave black pictures, two runs into one folder,
// the longest names, and a worker that tries to break out.

#include "velloran/imaging.h"
#include "isolationtesting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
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
#include <string>
#include <vector>

using imaging::Error;
using imaging::FileAccess;
using imaging::FileDisposition;

namespace {

const std::string cr2Sample = "/usr/share/doc/rawtran/IMG_5952.CR2";
const std::string crwSample = VELLORAN_SOURCE_DIR "/tests/data/RAW_CANON_D30_SRGB.CRW";

std::vector<char> readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

bool writeFile(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(file.flush());
}

std::wstring wide(const std::string &path)
{
    return std::wstring(path.begin(), path.end());
}

std::vector<std::string> filesIn(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One conversion; between the image and the output stream, meanwhile() may change the
// world.
Error convert(const std::string &input, const std::string &output, FileDisposition disposition,
              const std::function<void()> &meanwhile = nullptr)
{
    imaging::StreamRef in = nullptr, out = nullptr;
    imaging::ImageRef image = nullptr;
    Error result = imaging::openFileStream(wide(input).c_str(), FileDisposition::OpenExisting,
                                           FileAccess::Read, &in);
    if (result == Error::Ok)
        result = imaging::createImageRef(in, &image);
    if (result == Error::Ok && meanwhile)
        meanwhile();
    if (result == Error::Ok)
        result = imaging::openFileStream(wide(output).c_str(), disposition, FileAccess::Write,
                                         &out);
    if (result == Error::Ok)
        result = imaging::saveImage(image, imaging::TargetType::Jpeg, {10, 0, 0}, out);
    for (imaging::Object *reference : {in, image, out}) {
        if (!reference)
            continue;
        const Error released = imaging::release(reference);
        if (result == Error::Ok)
            result = released;
    }
    return result;
}

struct SensorData {
    std::size_t table = 0, frame = 0, scanStart = 0, scanEnd = 0;
};

std::size_t find(const std::vector<char> &bytes, const std::string &what, std::size_t from = 0)
{
    const auto at = std::search(bytes.begin() + std::ptrdiff_t(from), bytes.end(), what.begin(),
                                what.end());
    return at == bytes.end() ? std::string::npos : std::size_t(at - bytes.begin());
}

SensorData locate(const std::vector<char> &bytes)
{
    SensorData data;
    data.frame = find(bytes, std::string("\xff\xc3\x00", 3));
    std::size_t start = 0;
    for (std::size_t at = 0; (at = find(bytes, "\xff\xd8", at)) < data.frame; ++at)
        start = at;
    data.table = find(bytes, "\xff\xc4", start);
    const std::size_t scan = find(bytes, "\xff\xda", data.frame);
    data.scanStart = scan + 2 + ((std::uint8_t(bytes[scan + 2]) << 8) | std::uint8_t(bytes[scan + 3]));
    data.scanEnd = bytes.size();
    return data;
}

class Table
{
public:
    explicit Table(std::string folder) : m_folder(std::move(folder))
    {
        std::printf("%-52s %-62s %9s  %s\n", "fault", "result", "ms", "left in the folder");
    }

    void row(const char *fault, const std::function<Error()> &work)
    {
        for (const std::string &name : filesIn(m_folder))
            unlink((m_folder + "/" + name).c_str());
        prepare();
        const auto start = std::chrono::steady_clock::now();
        const Error result = work();
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        std::string left;
        for (const std::string &name : filesIn(m_folder))
            if (name != "input.CR2")
                left += (left.empty() ? "" : " ") + (name.size() > 24 ? name.substr(0, 21) + "..." : name);
        std::printf("%-52s %-62s %9.1f  %s\n", fault, imaging::errorText(result), ms,
                    left.empty() ? "-" : left.c_str());
    }

    std::function<void()> prepare = [] {};

private:
    std::string m_folder;
};

} // namespace

int main()
{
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
        std::strncpy(address.sun_path, (folder + "/socket.CR2").c_str(), sizeof address.sun_path - 1);
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        const Error result = convert(folder + "/socket.CR2", output, FileDisposition::CreateNew);
        close(fd);
        return result;
    });
    table.row("a device (/dev/zero)", [&] { return convert("/dev/zero", output, FileDisposition::CreateNew); });

    table.row("the input replaced by another file meanwhile", [&] {
        return convert(input, output, FileDisposition::CreateNew, [&] {
            writeFile(folder + "/other", readFile(crwSample));
            rename((folder + "/other").c_str(), input.c_str());
        });
    });
    table.row("the input deleted meanwhile", [&] {
        return convert(input, output, FileDisposition::CreateNew, [&] { unlink(input.c_str()); });
    });
    table.row("the input cut short meanwhile", [&] {
        return convert(input, output, FileDisposition::CreateNew,
                       [&] { truncate(input.c_str(), off_t(cr2.size() / 2)); });
    });

    const SensorData data = locate(cr2);
    const auto damaged = [&](const char *fault, const std::function<void(std::vector<char> &)> &damage) {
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
        std::mt19937 random(12);
        for (std::size_t i = data.scanStart; i < b.size(); ++i)
            b[i] = char(random() & 0xff);
    });
    damaged("a Huffman table of zeros", [&](std::vector<char> &b) {
        const std::size_t length = (std::uint8_t(b[data.table + 2]) << 8) | std::uint8_t(b[data.table + 3]);
        std::fill(b.begin() + std::ptrdiff_t(data.table + 4),
                  b.begin() + std::ptrdiff_t(data.table + 2 + length), '\0');
    });
    damaged("a sample precision of zero", [&](std::vector<char> &b) { b[data.frame + 4] = '\0'; });
    damaged("the header alone (4096 bytes)", [&](std::vector<char> &b) { b.resize(4096); });
    table.prepare = [&] { writeFile(input, cr2); };

    table.row("two runs into one folder: the later finisher", [&] {
        // Both found the name free; the first to finish keeps it.
        return convert(input, output, FileDisposition::CreateNew, [&] {
            convert(input, output, FileDisposition::CreateNew);
        });
    });
    for (const std::size_t length : {239u, 255u}) {
        const std::string row = "an output name of " + std::to_string(length) + " bytes";
        table.row(row.c_str(), [&] {
            return convert(input, folder + "/" + std::string(length - 4, 'n') + ".jpg",
                           FileDisposition::CreateNew);
        });
    }

    imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);
    const auto hostile = [&](const char *fault, const std::string &behaviour) {
        table.prepare = [&] {
            const std::string line = "VELLORAN-TEST: " + behaviour + "\n";
            writeFile(input, std::vector<char>(line.begin(), line.end()));
        };
        table.row(fault, [&] { return convert(input, output, FileDisposition::CreateNew); });
    };
    hostile("a worker that opens a file by name", "open /etc/passwd");
    hostile("a worker that starts /bin/sh", "exec " + folder + "/shell-ran");
    hostile("a worker that connects a socket", "connect /run/dbus/system_bus_socket");
    hostile("a worker that traces the program", "trace parent");
    hostile("a worker that forks a daemon", "daemon vdaemon-bench");
    hostile("a worker that writes outside its output", "write elsewhere");

    imaging::terminate();
    for (const std::string &name : filesIn(folder))
        unlink((folder + "/" + name).c_str());
    rmdir(scratch);
    return 0;
}
