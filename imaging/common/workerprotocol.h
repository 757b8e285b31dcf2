// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the library (isolation.cpp) and its worker (workerjob.cpp) say to each other.
// The parent starts the worker as
//
//   velloran-imaging-worker CHANNEL_FD CPU_SECONDS ADDRESS_SPACE_BYTES OUTPUT_BYTES
//
// with an environment of its own choosing and CHANNEL_FD, one end of a sequenced-packet
// socket pair. The worker always confines itself: it puts /dev/null on its standard
// streams and closes every other descriptor before it reads a job.
//
// Each message on the channel is one job: its fields separated and ended by NUL
// bytes, with the job's descriptors attached (SCM_RIGHTS), in this order:
//
//   probe                             descriptors: INPUT
//   develop TARGET_TYPE JPEG_QUALITY [TIFF_BITS TIFF_COMPRESSION [THREADS]]
//                                     descriptors: INPUT OUTPUT [SIDECAR [SIDECAR]]
//
// TIFF_BITS and TIFF_COMPRESSION are SaveSettings' two TIFF fields (0 when left out).
// THREADS, 1 to maxThreads, is the most threads the development takes: fewer than the
// cores where other workers develop beside it. Without it, as many as the cores allow.
// Each SIDECAR is an XMP file beside the RAW file, open for reading, merged into the
// output's XMP in its order, a later one winning; a sidecar that does not parse is left
// out, and the answer to the job says so (sidecarIgnored).
// INPUT is the RAW file, open for reading; OUTPUT an empty file, open for reading and
// writing, that the worker fills. The worker never opens a file by name. It answers
// each job with one message: its Error as 4 bytes, sidecarIgnored set in them beside it
// where a sidecar was left out, then, for a failure, the cause in the
// words of the library that found it ("LibRaw: unexpected end of file") or the
// system's text for an errno, UTF-8 without control characters, at most
// replyRoom - replySize bytes. A worker serves one image:
// it checks the file first, and it ends after a develop job, so that the parent can
// tell a clean end from a crash once the output is written. It also ends when the
// parent closes its end. A worker that does not answer a job with its four bytes has
// failed, whatever else it did. The parent reads the cause through cleanDetail, since a
// worker that a hostile file took over may send anything.

#include <cstddef>
#include <cstdint>
#include <string>

namespace imaging::protocol {

constexpr int channelFd = 3;
// Where the worker keeps the job's descriptors, so that its confinement can name them.
constexpr int inputFd = 4;
constexpr int outputFd = 5;
constexpr int firstSidecarFd = 6;

constexpr const char *probeJob = "probe";
constexpr const char *developJob = "develop";
constexpr std::size_t probeDescriptors = 1;
constexpr std::size_t developDescriptors = 2;
constexpr std::size_t maxSidecars = 2;
constexpr std::size_t maxDescriptors = developDescriptors + maxSidecars;
constexpr unsigned long long maxThreads = 1024;
// The largest sidecar the worker reads; a longer one counts as damaged.
constexpr std::size_t sidecarBytes = 4 << 20;

// A develop job ends the worker; a probe leaves it waiting for the develop.
inline bool endsWorker(const std::string &jobName)
{
    return jobName != probeJob;
}

constexpr std::size_t replySize = 4;
// The longest reply either side accepts: the code and the cause.
constexpr std::size_t replyRoom = 1024;
constexpr std::size_t detailRoom = replyRoom - replySize;

// The cause as a log line may show it: control characters (a newline among them) become
// spaces, bytes that are no UTF-8 become '?', and it is cut to detailRoom bytes at a
// character's end.
inline std::string cleanDetail(const char *text, std::size_t size)
{
    std::string clean;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = byte(i);
        const std::size_t length = lead < 0x80 ? 1
            : (lead & 0xe0) == 0xc0 && lead >= 0xc2 ? 2
            : (lead & 0xf0) == 0xe0                 ? 3
            : (lead & 0xf8) == 0xf0 && lead <= 0xf4 ? 4
                                                    : 0;
        bool whole = length > 0 && i + length <= size;
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (byte(i + k) & 0xc0) == 0x80;
        // No overlong three- or four-byte forms, no surrogates, nothing past U+10FFFF.
        if (whole && length == 3)
            whole = !(lead == 0xe0 && byte(i + 1) < 0xa0) && !(lead == 0xed && byte(i + 1) >= 0xa0);
        if (whole && length == 4)
            whole = !(lead == 0xf0 && byte(i + 1) < 0x90) && !(lead == 0xf4 && byte(i + 1) >= 0x90);
        const std::size_t taken = whole ? length : 1;
        if (clean.size() + taken > detailRoom)
            break;
        if (!whole)
            clean += '?';
        else if (length == 1 && (lead < 0x20 || lead == 0x7f))
            clean += ' ';
        else
            clean.append(text + i, length);
        i += taken;
    }
    return clean;
}

inline std::string cleanDetail(const std::string &text)
{
    return cleanDetail(text.data(), text.size());
}
// Set in the answer to a develop job, beside its Error, when a sidecar was left out.
constexpr std::uint32_t sidecarIgnored = 0x80000000u;
// The longest job message either side accepts.
constexpr std::size_t jobRoom = 256;
// The worker's whole environment: libgomp would otherwise spin between parallel
// regions, transparent huge pages spare the large image buffers many faults, and a
// time zone given in full needs no zone file, which the worker could not open. The
// allocator keeps what is freed for what is allocated next (one loop's band buffers for
// the next loop's) instead of handing it back to the kernel, which would zero it again:
// up to 32 MB come from the heap rather than a mapping of their own, and the heap is
// never trimmed. A worker serves one file and ends.
constexpr const char *environment[] = {
    "OMP_WAIT_POLICY=passive",
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
    "glibc.malloc.trim_threshold=4294967296",
    "LC_ALL=C",
    "TZ=UTC0",
    nullptr,
};

} // namespace imaging::protocol
