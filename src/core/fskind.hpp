// Where a lookup, stat, open or read can only wait for this machine's own storage: local
// block and memory file systems. Elsewhere (NFS, SMB, Lustre, FUSE and every file system not
// known here) any of them may wait for a network or a user-space server, so a caller that
// keeps others waiting meanwhile (a call that holds the GIL) must not make it there.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brivel::files {

// True for a statfs f_type of a file system that keeps its data on a local block device or
// in memory (ext2/3/4, xfs, btrfs, tmpfs, overlay, ...); false for every other.
bool local_fs_type(long long f_type) noexcept;

// The directory part of the absolute `path` ("/a/b" for "/a/b/c"), when its last component
// is a plain name; empty for a relative path and for one ending in "/", "." or "..", whose
// lookup may step out of that directory.
std::string_view parent_of(std::string_view path) noexcept;

struct DirKind {
    // `pending`: being classified by another caller, who will remember the answer.
    enum Kind { unknown, pending, local, other } kind = unknown;
    dev_t dev = 0;  // the directory's device, for `local`
};

// Stats the directory `dir` (following symbolic links) and the file system holding it: may
// wait as long as that file system makes it. `unknown` when either fails.
DirKind classify_dir(const char* dir);

// Directories classified lately. An answer is trusted for `ttl` only, so that a file system
// mounted over a directory meanwhile is seen soon. Not thread-safe: one lock (the GIL) serves.
class DirKinds {
  public:
    using Clock = std::chrono::steady_clock;
    explicit DirKinds(Clock::duration ttl = std::chrono::seconds(2)) : ttl_(ttl) {}

    // What `dir` was found to be. The first caller to meet it unknown gets `unknown` and is
    // to classify it and remember the answer; the others meanwhile get `pending`.
    DirKind find(std::string_view dir, Clock::time_point now);
    void remember(std::string_view dir, DirKind kind, Clock::time_point now);

  private:
    struct Entry {
        DirKind kind;
        Clock::time_point at;
    };
    // Enough for the directories of any tree uploaded at once; past it, forgotten wholesale.
    static constexpr std::size_t kMaxEntries = 4096;
    // Looked up by string_view, without a copy of the name.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    Clock::duration ttl_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace brivel::files
