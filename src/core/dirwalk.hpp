// Top-down directory walk in the manner of os.walk: each directory is listed whole, its
// subdirectories are pruned by the ignore test before anything below it is listed, its
// files are tested one by one, then its kept subdirectories are entered in listing
// order. Plain C++; the matcher decides whether it may run with the GIL released.
//
// Each entry costs at most one status query (a link the walk follows, two). Where queries
// answer at once (a local disk), the files' are asked shortly before their turn, a window of
// them at a time, and a listing keeps little more than its names; on a file system whose
// queries were seen to wait (QueryClock: a network or user-space one), a listing's queries
// are asked side by side when it is listed, and the walk may list a few directories ahead of
// its turn (Options::list_ahead) so that their openings and queries wait together.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/glob.hpp"

namespace brivel::dirwalk {

class Matcher {
  public:
    virtual ~Matcher() = default;
    // `rel` is the full relative path of the entry (base, directory part, name).
    virtual bool ignored(glob::View rel) = 0;
    // The answer depends on the path alone, not on what the entry is, and asking has no
    // effect: the walk may then ask before it knows an entry's kind, and spare the status
    // query of an entry it ignores.
    virtual bool by_path_alone() const { return false; }
};

using Decoder = std::function<void(std::string_view bytes, glob::Text& out)>;

// One directory's entries but "." and "..", in the order the system lists them, split as
// os.walk splits them: directories once links are followed (and whether the entry itself
// is a link), and everything else (with the listing's d_type).
struct Listing {
    std::vector<std::string> dirs;
    std::vector<unsigned char> dir_is_link;
    std::vector<std::string> files;
    std::vector<unsigned char> file_type;
};

// Appends the entries of the open directory `fd` to `out`. Returns 0, or the errno that
// made the listing fail: the directory then counts as one that cannot be listed, whatever
// `out` got.
int list(int fd, Listing& out);
// The same for the directory at `path`, opened and closed here; the errno may be the open's.
int list(const std::string& path, Listing& out);

// A file of the directory on top of the walk's current path.
struct File {
    std::string name;           // entry name (bytes)
    glob::Text rel;             // full relative path
    long long size = 0;         // st_size, links followed where the walk follows them
    // Its status (links followed where the walk follows them, else never a link's): type and
    // permissions, size, inode, device and the times of modification and change; the other
    // fields zero.
    struct stat st {};
};

enum class Step { file, end };

struct Options {
    bool follow_symlinks = false;
    // Threads that may ask one listing's status queries side by side (the calling one
    // included), times kWaitersPerWorker once queries were seen to wait (QueryClock); 1 asks
    // them all on the calling thread.
    std::size_t workers = 1;
    // Every next() call of the walk gets a matcher that answers alike: a file's ignore test,
    // made when its directory is listed, then stands for the test at its turn.
    bool same_matcher = false;
    // Once status queries were seen to wait, the next directories to enter are opened,
    // listed and asked about ahead of their turn, a window of them side by side (at most
    // kAheadPerWorker times `workers` waiting on the whole walk). Only with a matcher that
    // answers by the path alone; each is still entered, or told of, at its turn.
    bool list_ahead = false;
};

// Tells from the time status queries take whether they wait on the file system (a network or
// user-space one), where asking them side by side pays, or answer at once, where the threads
// would cost more than they save. One query alone that waits is no sign: a disk's first look
// at a directory's inodes, or a thread put aside on a busy machine, makes one wait now and then.
class QueryClock {
  public:
    // A query slower than this waited.
    static constexpr std::chrono::microseconds kSlow{100};
    // Queries in a row that waited, asked one after another, before they are asked side by side.
    static constexpr int kWaitsInRow = 2;
    // Queries of one round timed one by one, at most: where the first answer at once, the
    // rest are asked without the clock.
    static constexpr std::size_t kTimed = 4;

    bool waiting() const { return waiting_; }
    // A query asked alone took `took`.
    void alone(std::chrono::nanoseconds took) {
        in_row_ = took >= kSlow ? in_row_ + 1 : 0;
        if (in_row_ >= kWaitsInRow) waiting_ = true;
    }
    // `n` queries asked side by side waited `waited` together: they go on side by side while
    // they wait, on average, as long as one that waits.
    void together(std::chrono::nanoseconds waited, std::size_t n) {
        waiting_ = n > 0 && waited >= kSlow * n;
        in_row_ = 0;
    }

  private:
    bool waiting_ = false;
    int in_row_ = 0;
};

struct EntryStatus;  // what the walk keeps of a status asked ahead of its entry's turn

class Walker {
  public:
    Walker(std::string root, glob::Text base_rel, Options options, Decoder decode);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // Runs the walk up to the next file that passes the ignore, link and stat tests. `stop`
    // is asked between directories and status queries; once it is stopped, the walk ends
    // (Step::end) and stays ended, whatever it had not reached yet.
    Step next(Matcher& matcher, File& out, const cancel::Token* stop = nullptr);

    // A directory the walk left out with everything below it because it could not be
    // opened or listed (not one gone meanwhile, nor a link back to a directory being walked).
    struct LeftOut {
        std::string path;
        int error;  // errno
    };
    // Those met so far, in walk order; the caller takes them as it goes, to tell of them.
    std::vector<LeftOut>& left_out() { return left_out_; }

    // The directories on the current path, root first: their ids and entry names (the
    // root's name is the root path itself).
    std::size_t depth() const;
    std::uint64_t id_at(std::size_t level) const;
    const std::string& name_at(std::size_t level) const;

    // Directories listed ahead and not entered yet, at most, per worker.
    static constexpr std::size_t kAheadPerWorker = 4;
    // Threads that wait side by side on queries that were seen to wait, per worker: they
    // wait on the file system, not on the processor.
    static constexpr std::size_t kWaitersPerWorker = 2;

    // Files whose statuses are asked together ahead of their turn, at most (per waiter, once
    // queries wait).
    static constexpr std::size_t kWindow = 256;

  private:
    struct Entry;
    struct Frame;
    struct Query;
    std::string root_;
    glob::Text base_;
    Options opt_;
    Decoder decode_;
    bool started_ = false;
    bool stopped_ = false;
    const cancel::Token* stop_ = nullptr;  // of the next() call running
    QueryClock clock_;  // whether queries wait: a listing's are then asked side by side
    std::uint64_t next_id_ = 0;
    std::size_t ahead_ = 0;  // directories listed ahead and not entered yet
    std::deque<Frame> stack_;  // the directories on the current path, root first
    std::vector<LeftOut> left_out_;
    glob::Text scratch_;
    // The statuses of the top directory's next files, asked together ahead of their turn
    // (Entry::windowed), and their queries.
    std::vector<EntryStatus> window_;
    std::vector<Query> window_queries_;

    bool open_frame(Frame& f, const Frame* parent, const std::string& name, Matcher& matcher);
    bool admit(Frame& f, int err);
    int list_frame(Frame& f, const Frame* parent, const std::string& name, Matcher& matcher);
    int read_frame(Frame& f, const Frame* parent, const std::string& name) const;
    bool sort_entries(Frame& f, Matcher& matcher);
    void plan_queries(Frame& f, Matcher& matcher, std::vector<Query>& queries);
    bool ask_window(Frame& f, std::size_t from);
    bool settle_queries(Frame& f, const std::vector<Query>& queries);
    bool ask(Frame& f, const std::vector<Query>& queries);
    template <class Run>
    bool ask_each(std::size_t n, Run&& run);
    void slot(Frame& f, std::vector<Query>& queries, std::uint32_t entry, int flags) const;
    Frame child_of(const Frame& f, std::size_t dir) const;
    void list_ahead(Frame& f, std::size_t from, Matcher& matcher);
    bool enter(Frame& f, std::size_t dir, Matcher& matcher);
    bool on_path(dev_t dev, ino_t ino) const;
    bool spreads() const { return opt_.workers > 1 && clock_.waiting(); }
    // The fstatat flags of a file's status: a walk that follows no link takes none's status.
    int file_flags() const { return opt_.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW; }
    std::size_t waiters() const { return opt_.workers * kWaitersPerWorker; }
    void join_rel(const Frame& f, std::string_view name);  // fills scratch_
};

}  // namespace brivel::dirwalk
