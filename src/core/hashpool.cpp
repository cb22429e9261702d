#include "core/hashpool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "core/digest.hpp"
#include "core/spread.hpp"

namespace brivel::hashpool {

using threads::spread;

bool stat_all(std::vector<StatJob>& jobs, std::size_t workers, const cancel::Token* stop) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};  // a thread's exception: the others end early
    constexpr std::size_t kBatch = 256;
    spread(std::min(workers, jobs.size() / kBatch + 1), stop, failed, [&] {
        for (std::size_t from; !failed.load(std::memory_order_relaxed) && !(stop && stop->stopped()) &&
                               (from = next.fetch_add(kBatch, std::memory_order_relaxed)) < jobs.size();)
            for (std::size_t i = from; i < std::min(jobs.size(), from + kBatch); ++i) {
                // The path's own status first: a second query only for a link, what it leads to.
                StatJob& job = jobs[i];
                job.error = ::lstat(job.path.c_str(), &job.st) == 0 ? 0 : errno;
                job.link = job.error == 0 && S_ISLNK(job.st.st_mode);
                if (job.link) job.error = job.no_links ? files::kReplaced : ::stat(job.path.c_str(), &job.st) == 0 ? 0 : errno;
            }
    });
    return !(stop && stop->requested());
}

bool hash_all(std::vector<HashJob>& jobs, std::size_t workers, std::size_t chunk, const cancel::Token* stop) {
    const std::size_t block = digest::block_size(chunk);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};  // a thread's exception: the others end early
    spread(std::min(workers, jobs.size()), stop, failed, [&] {
        HashJob* job = nullptr;
        hash_files(
            block, stop,
            [&]() -> Next {
                if (failed.load(std::memory_order_relaxed)) return {};
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= jobs.size()) return {};
                job = &jobs[i];
                return {job->path.c_str(), job->found ? &*job->found : nullptr};
            },
            [&](int error, const digest::FileDigest& d) {
                job->error = error;
                job->read_error = error != 0 && d.opened;
                if (error == 0) {
                    job->hex = digest::hex(d.raw.data(), d.raw.size());
                    job->bytes = d.bytes;
                }
                job->done = true;
            });
    });
    return !(stop && stop->requested());
}

void hash_files(std::size_t block, const cancel::Token* stop, const std::function<Next()>& next,
                const std::function<void(int error, const digest::FileDigest& d)>& done) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[block]);
    for (;;) {
        if (stop && stop->stopped()) return;
        const Next file = next();
        if (!file.path) return;
        digest::FileDigest d;
        d.want_hex = false;
        // The files of a manifest: whatever took a file's place since it was found is never
        // waited for (a pipe) nor read, but left out as a pipe met by the walk is; nor a link
        // or another file in place of the one found, which may lie outside the project.
        d.listed = true;
        d.found = file.found;
        const int error = digest::sha256_file(file.path, buf.get(), block, d, stop);
        if (error == cancel::kCancelled && stop && stop->requested()) return;
        done(error, d);
    }
}

}  // namespace brivel::hashpool
