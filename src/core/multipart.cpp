/*
 * Plans a multipart upload and reads its parts. floordiv gives floor division, which the planners
 * apply to settings that may be zero or negative. batches cuts the missing part numbers into
 * growing presign batches. plan_depth and large_file_concurrency turn the memory budget into
 * counts of whole parts. read_region and sha256_region open the file through open_for_region,
 * seek, then read it block by block. sha256_regions runs sha256_region over many regions on worker
 * threads that share an index counter and a failure flag.
 */
#include "core/multipart.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/filereader.hpp"
#include "core/spread.hpp"

namespace brivel::multipart {

namespace {

// Presign requests carry at most this many parts.
constexpr long long kBatchParts = 100;
// Part bytes hashed per batch in checksum mode.
constexpr long long kChecksumBatchBytes = 1073741824;

}  // namespace

long long floordiv(long long a, long long b) {
    long long q = a / b;
    // C++ truncates toward zero; floordiv(-7, 2) gives q = -3 with remainder -1 and mixed signs,
    // so -4; floordiv(7, 2) stays 3.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::vector<std::vector<long long>> batches(const std::vector<long long>& missing, bool checksum_parts,
                                            long long part_size, long long hash_workers) {
    long long per_batch = kBatchParts;
    long long take = per_batch;
    if (checksum_parts) {
        // With 64 MiB parts, 1073741824 / 67108864 = 16 parts per batch; a part size of 0 or below
        // divides by 1 and is capped at 100.
        per_batch = std::max(1LL, std::min(kBatchParts, kChecksumBatchBytes / std::max(1LL, part_size)));
        take = 1;
    }
    std::vector<std::vector<long long>> out;
    const std::size_t n = missing.size();
    std::size_t i = 0;
    while (i < n) {
        // Checksum mode, per_batch 16, hash_workers 4, 40 missing parts: batches of 1, 4, 8 and
        // 16, then the last 11. Plain mode stays at 100, since 2 * take is capped by per_batch.
        const std::size_t end = std::min(n, i + static_cast<std::size_t>(take));
        out.emplace_back(missing.begin() + static_cast<std::ptrdiff_t>(i), missing.begin() + static_cast<std::ptrdiff_t>(end));
        i = end;
        // The second batch gives every hash worker a part; from there each batch doubles.
        take = std::min(per_batch, checksum_parts && out.size() == 1 ? std::max(2LL, hash_workers) : 2 * take);
    }
    return out;
}

Depth plan_depth(const DepthSettings& s) {
    Depth d;
    const long long part = std::max(1LL, s.part_size);
    // A budget of 1 GiB shared by 4 files gives 256 MiB each; with 64 MiB parts fit is 4. A
    // negative budget floors below zero and is raised to 1.
    const long long per_file_budget = std::max(1LL, floordiv(s.budget, std::max(1LL, s.concurrency)));
    const long long fit = per_file_budget / part;
    // A part size equal to small_part_bytes counts as small.
    const long long depth_cap = s.part_size <= s.small_part_bytes ? s.depth_small : s.depth_large;
    // depth_cap 8 with fit 4 gives 4; a fit of 0 still gives 1.
    d.max_inflight = std::max(1LL, std::min(depth_cap, fit));
    d.cap = d.max_inflight;
    d.pool_workers = d.max_inflight;
    if (s.adaptive) {
        // socket_ceiling 32, fit 64 and 100 parts give a cap of 32, above 4, so a controller with
        // 32 pool workers; with fit 4 the cap stays 4 and no controller applies.
        d.cap = std::max(d.max_inflight, std::min({s.socket_ceiling, fit, s.total_parts}));
        if (d.cap > d.max_inflight) {
            d.controller = true;
            d.pool_workers = d.cap;
        }
    }
    return d;
}

long long large_file_concurrency(long long budget, long long part_size, long long configured, long long files) {
    // A budget smaller than one part floors to 0 parts and is raised to 1.
    long long mem_cap = std::max(1LL, floordiv(budget, std::max(part_size, 1LL)));
    return std::max(1LL, std::min({configured, files, mem_cap}));
}

namespace {

// Opens `path` for a region's read: only the file found, where one is given.
int open_for_region(files::FileReader& reader, const char* path, const cancel::Token* stop, const files::Found* found) {
    // A given found picks open_listed, which reads only that file.
    return found ? reader.open_listed(path, stop, found) : reader.open(path, stop);
}

}  // namespace

int read_region(const char* path, std::uint64_t offset, void* buf, std::size_t length, std::size_t& got,
                digest::Md5* md5, const cancel::Token* stop, const files::Found* found) {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    got = 0;
    files::FileReader reader;
    if (int err = open_for_region(reader, path, stop, found)) return err;
    if (int err = reader.seek(offset)) return err;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < length) {
        if (stop && stop->stopped()) return cancel::kCancelled;
        // read returns the negated errno on failure, 0 at the end of the file.
        long long n = reader.read(p + got, std::min(kBlock, length - got));
        if (n < 0) return static_cast<int>(-n);
        // A file ending early leaves got below length, with 0 returned.
        if (n == 0) break;
        if (md5) md5->update(p + got, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int sha256_region(const char* path, std::uint64_t offset, std::uint64_t length, digest::Sha256Raw& out,
                  const cancel::Token* stop, std::size_t piece, const files::Found* found) {
    files::FileReader reader;
    if (int err = open_for_region(reader, path, stop, found)) return err;
    if (int err = reader.seek(offset)) return err;
    digest::Sha256 h;
    // The buffer is min(piece, length) bytes, and at least 1, so a length of 0 allocates one byte
    // and yields the digest of no input.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[std::max<std::size_t>(1, std::min<std::uint64_t>(piece, length))]);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        if (stop && stop->stopped()) return cancel::kCancelled;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, piece));
        long long n = reader.read(buf.get(), want);
        if (n < 0) return static_cast<int>(-n);
        // At an early end of the file the digest covers only the bytes read, and 0 is returned.
        if (n == 0) break;
        h.update(buf.get(), static_cast<std::size_t>(n));
        remaining -= static_cast<std::uint64_t>(n);
    }
    out = h.finish();
    return 0;
}

int sha256_regions(const char* path, const std::vector<Region>& regions, std::vector<digest::Sha256Raw>& out,
                   std::size_t workers, const cancel::Token* stop, std::size_t piece, const files::Found* found) {
    // Every output starts as zeros; errors[i] records each region's own result.
    out.assign(regions.size(), digest::Sha256Raw{});
    std::vector<int> errors(regions.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};  // a region failed, or a thread threw: start no more
    threads::spread(std::min(workers, regions.size()), stop, failed, [&] {
        for (std::size_t i; !failed.load(std::memory_order_relaxed) &&
                            (i = next.fetch_add(1, std::memory_order_relaxed)) < regions.size();) {
            errors[i] = sha256_region(path, regions[i].offset, regions[i].length, out[i], stop, piece, found);
            // Once set, the flag keeps every thread from claiming another region.
            if (errors[i]) failed.store(true, std::memory_order_relaxed);
        }
    });
    // Every region before a failed one was started before it, and so has ended.
    for (int err : errors)
        if (err) return err;
    return 0;
}

}  // namespace brivel::multipart
