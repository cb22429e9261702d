#include "core/dirwalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "core/child_path.hpp"
#include "core/spread.hpp"

namespace brivel::dirwalk {

namespace {

// How a directory is opened for its listing: what the directory stream's opendir asks for.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// "." and "..", which a walk never lists.
bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Calls `each(name, d_type)` for every entry of the open directory `fd` but "." and "..".
// Returns 0, or the errno that made the listing fail.
template <class Each>
int read_entries(int fd, Each&& each) {
    // The listing is read with getdents64 straight into one buffer: the stdio-like
    // directory stream would add a stat and two fcntl calls per directory.
    alignas(8) static thread_local char buf[32768];
    for (;;) {
        long n = ::getdents64(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A directory removed while it is read ends there, as the directory stream has it.
        if (n < 0 && errno == ENOENT) return 0;
        if (n < 0) return errno;
        if (n == 0) return 0;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<struct dirent64*>(buf + off);
            off += e->d_reclen;
            if (!is_dot(e->d_name)) each(e->d_name, static_cast<unsigned char>(e->d_type));
        }
    }
}

// An entry as os.scandir's is_dir() sees it.
struct Kind {
    bool is_dir = false;   // links followed; a broken link is no directory
    bool is_link = false;  // only tested where is_dir holds
};

// `type` is the listing's d_type; links and unknown types are asked of the file system,
// relative to the listed directory's descriptor `dirfd`.
Kind classify(int dirfd, const char* name, unsigned char type) {
    Kind k{type == DT_DIR, type == DT_LNK};
    if (type == DT_LNK || type == DT_UNKNOWN) {
        struct stat st {};
        k.is_dir = ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (type == DT_UNKNOWN && k.is_dir)
            k.is_link = ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    return k;
}

// An open directory descriptor that moves with its frame and closes with it.
class Fd {
  public:
    Fd() = default;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    Fd& operator=(int fd) {
        reset();
        fd_ = fd;
        return *this;
    }
    operator int() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

}  // namespace

// What the walk keeps of a status asked ahead of its entry's turn, under the names of struct
// stat: what a File is read for. (A whole struct stat would weigh on the listing of a
// directory of a million entries.)
struct EntryStatus {
    mode_t st_mode = 0;
    ino_t st_ino = 0;
    dev_t st_dev = 0;
    off_t st_size = 0;
    struct timespec st_mtim {}, st_ctim {};
};

namespace {

// fstatat() into `out`: 0 or the errno.
int query(int dirfd, const char* name, int flags, EntryStatus& out) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, flags) != 0) return errno;
    out = {st.st_mode, st.st_ino, st.st_dev, st.st_size, st.st_mtim, st.st_ctim};
    return 0;
}

}  // namespace

// Sixteen bytes an entry, its name in the frame's `names`: a directory of a million entries
// is listed in a few tens of megabytes.
struct Walker::Entry {
    std::uint32_t name_at = 0;  // its name's offset in Frame::names
    // Where `status` is 0: its status's index in Frame::statuses, or in the walk's window.
    std::uint32_t st_at = 0;
    int status = -1;  // -1: not asked yet; 0: asked; else the query's errno
    unsigned char type = DT_UNKNOWN;  // the listing's d_type
    enum class Is : unsigned char { dropped, dir, file } is = Is::file;
    unsigned char link : 1 = 0;  // the entry itself is a symbolic link
    // Ignored when listed: not asked ahead of its turn, and should it turn out a directory,
    // it was pruned then.
    unsigned char ignored : 1 = 0;
    unsigned char windowed : 1 = 0;  // its status is in the walk's window
};

struct Walker::Query {
    std::uint32_t entry;
    int flags;  // of fstatat
};

struct Walker::Frame {
    std::string path;
    std::string name;  // entry name in the parent (the root path for the root)
    glob::Text rel;  // relative to the walked root, "\" turned into "/"
    std::vector<std::string> dirs;
    std::vector<unsigned char> dir_is_link;
    // The listing until its files are done: the entries, their names one after another (each
    // ended by a NUL), and the statuses of those asked ahead of their turn.
    std::vector<Entry> files;
    std::string names;
    std::vector<EntryStatus> statuses;
    std::size_t file_i = 0, dir_i = 0;
    bool pruned = false;
    bool files_tested = false;  // the files' ignore tests were made at the listing, for good
    Fd fd;  // open while its files are tested and, near the top, while its children are opened
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t id = 0;
    // Its next directories to enter, listed ahead, in order; those before ahead_i are taken.
    std::vector<Frame> ahead;
    std::size_t ahead_i = 0;
    std::size_t dir = 0;  // listed ahead: its index in its parent's dirs
    int listed = 0;       // listed ahead: what list_frame gave

    void close() { fd.reset(); }
    const char* name_of(const Entry& e) const { return names.data() + e.name_at; }
    // What the files took, once they all had their turn.
    void files_done() {
        files = {};
        names = {};
        statuses = {};
        file_i = 0;
    }
};

Walker::Walker(std::string root, glob::Text base_rel, Options options, Decoder decode)
    : root_(std::move(root)), base_(std::move(base_rel)), opt_(options), decode_(std::move(decode)) {}

Walker::~Walker() = default;

namespace {

constexpr std::size_t kOpenAncestors = 64;

}  // namespace

int list(int fd, Listing& out) {
    return read_entries(fd, [&](const char* entry, unsigned char type) {
        Kind kind = classify(fd, entry, type);
        if (kind.is_dir) {
            out.dirs.emplace_back(entry);
            out.dir_is_link.push_back(kind.is_link);
        } else {
            out.files.emplace_back(entry);
            out.file_type.push_back(type);
        }
    });
}

int list(const std::string& path, Listing& out) {
    const int fd = ::open(path.c_str(), kOpenFlags);
    if (fd < 0) return errno;
    const int err = list(fd, out);
    ::close(fd);
    return err;
}

namespace {

// Calls each(i) for every i below n on up to `threads` more threads, whose calls wait on the
// file system; the calling thread asks none while they run and watches `stop` instead, so
// that a Ctrl-C is seen while they wait, not once a wait of its own is over. What no thread
// could take (the system refused them) is asked here afterwards. False when stopped.
template <class Each>
bool wait_side_by_side(std::size_t threads, std::size_t from, std::size_t n, const cancel::Token* stop, Each&& each) {
    if (stop && stop->stopped()) return false;  // its watch's turn: the others only read the flag
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<std::size_t> next{from};
    threads::spread(threads + 1, stop, [&] {
        if (std::this_thread::get_id() == caller) return;
        for (std::size_t i; !(stop && stop->stopped()) && (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
            each(i);
    });
    for (std::size_t i; !(stop && stop->stopped()) && (i = next.fetch_add(1, std::memory_order_relaxed)) < n;)
        each(i);
    return !(stop && stop->requested());
}

}  // namespace

// The status of every queried entry, relative to the listed directory's descriptor, into
// the slot each was given. On a file system that answers at once they are asked one after
// another on this thread; where they were seen to wait (QueryClock), side by side until a
// round of them answers fast again. False when the walk was stopped.
bool Walker::ask(Frame& f, const std::vector<Query>& queries) {
    return ask_each(queries.size(), [&](std::size_t i) {
        Entry& e = f.files[queries[i].entry];
        e.status = query(f.fd, f.name_of(e), queries[i].flags, f.statuses[e.st_at]);
    });
}

// ask() for `n` queries, `run(i)` asking the i-th.
template <class Run>
bool Walker::ask_each(std::size_t n, Run&& run) {
    using Clock = std::chrono::steady_clock;
    const cancel::Token* stop = stop_;
    const bool may_spread = opt_.workers > 1 && n > 1;
    std::size_t from = 0;
    for (; from < n && !(may_spread && clock_.waiting()); ++from) {
        if ((from & 255) == 255 && stop && stop->stopped()) return !(stopped_ = true);
        if (!may_spread || from >= QueryClock::kTimed) {
            run(from);
            continue;
        }
        const Clock::time_point t0 = Clock::now();
        run(from);
        const Clock::duration took = Clock::now() - t0;
        clock_.alone(took);
        // A query that waited is as long as a stop should wait to be seen.
        if (took >= QueryClock::kSlow && stop && stop->stopped()) return !(stopped_ = true);
    }
    if (from == n) return true;
    std::atomic<long long> waited{0};  // nanoseconds, all threads together
    const bool done = wait_side_by_side(std::min(waiters(), n - from), from, n, stop, [&](std::size_t i) {
        const Clock::time_point t0 = Clock::now();
        run(i);
        waited.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(),
                         std::memory_order_relaxed);
    });
    if (!done) return !(stopped_ = true);
    clock_.together(std::chrono::nanoseconds(waited.load(std::memory_order_relaxed)), n - from);
    return true;
}

// Lists a directory whole. A directory that cannot be opened or read is skipped with
// everything below it, as the interpreter's walk does without an error handler, and kept
// in left_out() unless it was gone.
bool Walker::open_frame(Frame& f, const Frame* parent, const std::string& name, Matcher& matcher) {
    return admit(f, list_frame(f, parent, name, matcher));
}

// Whether the directory whose listing gave `err` (list_frame's) is entered; keeps it in
// left_out() when it cannot be.
bool Walker::admit(Frame& f, int err) {
    if (err == 0) {
        f.id = ++next_id_;
        return true;
    }
    // Gone meanwhile, or no longer a directory: nothing of it was to be had.
    if (err > 0 && err != ENOENT && err != ENOTDIR) left_out_.push_back({f.path, err});
    return false;
}

// 0 once listed; the errno of a directory that cannot be opened or listed; -1 for a link
// back to a directory being walked, or a walk stopped.
int Walker::list_frame(Frame& f, const Frame* parent, const std::string& name, Matcher& matcher) {
    if (f.path.size() < PATH_MAX && stop_ && stop_->stopped()) {
        stopped_ = true;
        return -1;
    }
    const int err = read_frame(f, parent, name);
    if (err) return err;
    return sort_entries(f, matcher) ? 0 : -1;
}

// Opens the directory and reads its entries into f.files, as they come: 0, an errno, or -1
// for a link back to a directory being walked. Asks nothing of the walk but its path: runs
// on any thread.
int Walker::read_frame(Frame& f, const Frame* parent, const std::string& name) const {
    // The interpreter reaches every directory by its full path; one that long cannot be
    // opened there, so it is not opened here either.
    if (f.path.size() >= PATH_MAX) return ENAMETOOLONG;
    int fd = parent && parent->fd >= 0 ? ::openat(parent->fd, name.c_str(), kOpenFlags) : -1;
    if (fd < 0) fd = ::open(f.path.c_str(), kOpenFlags);
    if (fd < 0) return errno;
    f.fd = fd;  // closed with the frame
    if (opt_.follow_symlinks) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return errno;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        if (on_path(f.dev, f.ino)) return -1;  // a link back to a directory being walked
    }
    int err = 0;
    const int listed = read_entries(fd, [&](const char* entry, unsigned char type) {
        const std::size_t at = f.names.size();
        if (at > UINT32_MAX - NAME_MAX - 1) {
            err = EOVERFLOW;  // more names than a listing holds (offsets of 32 bits)
            return;
        }
        Entry& e = f.files.emplace_back();
        e.name_at = static_cast<std::uint32_t>(at);
        e.type = type;
        f.names.append(entry, std::strlen(entry) + 1);
    });
    return listed ? listed : err;
}

// Tells the directories from the files of a listing, and asks each entry that needs one its
// status, all at once: the listing's directories are then in f.dirs and the rest in f.files,
// each in listing order. With a matcher that answers by the path alone, entries it ignores
// are asked nothing and ignored directories are pruned here. False when the walk was stopped.
bool Walker::sort_entries(Frame& f, Matcher& matcher) {
    std::vector<Query> queries;
    plan_queries(f, matcher, queries);
    return ask(f, queries) && settle_queries(f, queries);
}

// Adds the query of f's entry `entry` to `queries`, with a slot for its status.
void Walker::slot(Frame& f, std::vector<Query>& queries, std::uint32_t entry, int flags) const {
    f.files[entry].st_at = static_cast<std::uint32_t>(f.statuses.size());
    f.statuses.emplace_back();
    queries.push_back({entry, flags});
}

// The first half of sort_entries: the queries its listing needs. Those of files the listing
// tells apart (a regular file, a pipe) are asked here only where queries wait; elsewhere at
// their turn, when nothing needs to be kept of them.
void Walker::plan_queries(Frame& f, Matcher& matcher, std::vector<Query>& queries) {
    const bool follow = opt_.follow_symlinks;
    const bool by_path = matcher.by_path_alone();
    const bool files_ahead = by_path && spreads();
    std::vector<Entry>& entries = f.files;
    f.pruned = by_path;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        const auto at = static_cast<std::uint32_t>(i);
        bool ignored = false;
        if (by_path) {
            join_rel(f, f.name_of(e));
            ignored = matcher.ignored(scratch_);
        }
        e.ignored = ignored;
        switch (e.type) {
            case DT_DIR:
                e.is = ignored ? Entry::Is::dropped : Entry::Is::dir;
                break;
            case DT_LNK:
                e.link = true;
                if (!follow && by_path) {
                    // Neither entered nor yielded, whatever it points to.
                    e.is = Entry::Is::dropped;
                    break;
                }
                [[fallthrough]];
            case DT_UNKNOWN:
                if (ignored) {
                    // Asked at its turn, should a file's test then differ.
                    e.is = opt_.same_matcher ? Entry::Is::dropped : Entry::Is::file;
                } else {
                    // What it is: a link to a directory counts as one; without links followed,
                    // the entry's own status tells all but what a link points to.
                    slot(f, queries, at, e.type == DT_UNKNOWN && !follow ? AT_SYMLINK_NOFOLLOW : 0);
                }
                break;
            default:  // a regular file, a pipe, a socket, a device: a file of the walk
                if (ignored && opt_.same_matcher)
                    e.is = Entry::Is::dropped;
                else if (files_ahead && !ignored)
                    slot(f, queries, at, file_flags());
                break;  // else its status is asked at its turn
        }
    }
}

// Asks the status of f's next files from `from` on that are still to be asked, a window of
// them, into the walk's window: one after another where queries answer at once, which keeps
// the file system's code and data at hand, side by side where they wait, a window of them
// for each waiter, so that threads are started seldom. What the window held before is no
// longer needed: its files had their turn. False when the walk was stopped.
bool Walker::ask_window(Frame& f, std::size_t from) {
    const bool follow = opt_.follow_symlinks;
    const std::size_t most = spreads() ? kWindow * waiters() : kWindow;
    std::vector<Query>& queries = window_queries_;
    queries.clear();
    window_.clear();
    for (std::size_t i = from; i < f.files.size() && queries.size() < most; ++i) {
        Entry& e = f.files[i];
        if (e.status >= 0 || e.is != Entry::Is::file || e.ignored || (!follow && e.link)) continue;
        e.windowed = 1;
        e.st_at = static_cast<std::uint32_t>(window_.size());
        window_.emplace_back();
        queries.push_back({static_cast<std::uint32_t>(i), file_flags()});  // a typed file: links were asked when listed
    }
    return ask_each(queries.size(), [&](std::size_t k) {
        Entry& e = f.files[queries[k].entry];
        e.status = query(f.fd, f.name_of(e), queries[k].flags, window_[e.st_at]);
    });
}

// The second half, once `queries` are answered. False when the walk was stopped.
bool Walker::settle_queries(Frame& f, const std::vector<Query>& queries) {
    const bool by_path = f.pruned;
    std::vector<Entry>& entries = f.files;

    // Without links followed, a link found by its own status is a directory when what it
    // points to is one; only a matcher that tells them apart needs to know.
    std::vector<Query> links;
    for (const Query& q : queries) {
        Entry& e = entries[q.entry];
        if (e.status != 0) {
            e.is = Entry::Is::file;  // skipped at its turn
            continue;
        }
        const EntryStatus& st = f.statuses[e.st_at];
        if ((q.flags & AT_SYMLINK_NOFOLLOW) && S_ISLNK(st.st_mode)) {
            e.link = true;
            if (by_path)
                e.is = Entry::Is::dropped;
            else
                links.push_back({q.entry, 0});  // into the same slot
            continue;
        }
        const bool typed_file = e.type != DT_UNKNOWN && e.type != DT_LNK;  // the listing said so
        e.is = !typed_file && S_ISDIR(st.st_mode) ? Entry::Is::dir : Entry::Is::file;
    }
    if (!links.empty()) {
        if (!ask(f, links)) return false;
        for (const Query& q : links) {
            Entry& e = entries[q.entry];
            e.is = e.status == 0 && S_ISDIR(f.statuses[e.st_at].st_mode) ? Entry::Is::dir : Entry::Is::file;
        }
    }

    // The files stay where they are, in order, the rest taken out. (Their names stay in
    // `names` until the files are done: a copy would cost more than it gives back.)
    std::size_t kept = 0;
    for (Entry& e : entries) {
        if (e.is == Entry::Is::dir) {
            f.dirs.emplace_back(f.name_of(e));
            f.dir_is_link.push_back(e.link);
        } else if (e.is == Entry::Is::file) {
            entries[kept++] = e;
        }
    }
    entries.resize(kept);
    if (entries.empty()) f.files_done();
    f.files_tested = by_path && opt_.same_matcher;
    return true;
}

Walker::Frame Walker::child_of(const Frame& f, std::size_t dir) const {
    Frame child;
    child.path = child_path::join(f.path, f.dirs[dir]);
    child.name = f.dirs[dir];
    child.rel = f.rel;
    if (!child.rel.empty()) child.rel += U'/';
    std::size_t from = child.rel.size();
    decode_(f.dirs[dir], child.rel);
    std::replace(child.rel.begin() + static_cast<std::ptrdiff_t>(from), child.rel.end(), U'\\', U'/');
    child.dir = dir;
    return child;
}

// Pushes f's directory `dir` on the walk's path, listed now or ahead: false when it is not
// entered (it could not be listed, or the walk was stopped).
bool Walker::enter(Frame& f, std::size_t dir, Matcher& matcher) {
    if (f.ahead_i == f.ahead.size() && opt_.list_ahead && spreads() && matcher.by_path_alone())
        list_ahead(f, dir, matcher);
    if (stopped_) return false;
    if (f.ahead_i < f.ahead.size() && f.ahead[f.ahead_i].dir == dir) {
        Frame child = std::move(f.ahead[f.ahead_i++]);
        --ahead_;
        if (f.ahead_i == f.ahead.size()) {
            f.ahead.clear();
            f.ahead_i = 0;
        }
        if (stop_ && stop_->stopped()) {
            stopped_ = true;
            return false;
        }
        if (!admit(child, child.listed)) return false;
        stack_.push_back(std::move(child));
        return true;
    }
    Frame child = child_of(f, dir);
    if (!open_frame(child, &f, f.dirs[dir], matcher)) return false;
    stack_.push_back(std::move(child));
    return true;
}

// Lists f's next directories to enter from `from` on, a window of them, side by side: each
// is opened and read, then all their status queries are asked together. Their stack is the
// one they are entered with (f on top), so links back are told apart as at their turn;
// what they found waits in f.ahead, the errors included, to be told at their turn. Without
// links followed, the directories of those listed are listed too, within the same bound:
// one more level waited for together.
void Walker::list_ahead(Frame& f, std::size_t from, Matcher& matcher) {
    const bool follow = opt_.follow_symlinks;
    const std::size_t cap = kAheadPerWorker * opt_.workers;
    std::vector<Frame*> parents{&f};
    std::vector<std::size_t> froms{from};
    for (int level = 0; level < (follow ? 1 : 2) && !parents.empty(); ++level) {
        std::size_t taken = 0;
        for (std::size_t p = 0; p < parents.size(); ++p) {
            Frame& up = *parents[p];
            up.ahead.clear();
            up.ahead_i = 0;
            for (std::size_t j = froms[p]; j < up.dirs.size() && ahead_ + taken < cap; ++j)
                if (follow || !up.dir_is_link[j]) {
                    up.ahead.push_back(child_of(up, j));
                    ++taken;
                }
        }
        std::vector<std::pair<Frame*, Frame*>> w;  // (directory, its parent)
        for (Frame* up : parents)
            for (Frame& c : up->ahead) w.emplace_back(&c, up);
        auto drop = [&] {
            for (Frame* up : parents) up->ahead.clear();
            if (stop_ && stop_->requested()) stopped_ = true;
        };
        if (w.size() < 2 || (stop_ && stop_->stopped())) return drop();  // one alone gains nothing

        const bool listed = wait_side_by_side(std::min(waiters(), w.size()), 0, w.size(), stop_, [&](std::size_t i) {
            w[i].first->listed = read_frame(*w[i].first, w[i].second, w[i].first->name);
        });
        if (!listed) return drop();

        std::vector<std::vector<Query>> plans(w.size());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> all;  // (directory, its query)
        for (std::size_t k = 0; k < w.size(); ++k) {
            if (w[k].first->listed != 0) continue;
            plan_queries(*w[k].first, matcher, plans[k]);
            for (std::size_t q = 0; q < plans[k].size(); ++q)
                all.emplace_back(static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(q));
        }
        const bool asked = ask_each(all.size(), [&](std::size_t i) {
            Frame& c = *w[all[i].first].first;
            const Query& q = plans[all[i].first][all[i].second];
            Entry& e = c.files[q.entry];
            e.status = query(c.fd, c.name_of(e), q.flags, c.statuses[e.st_at]);
        });
        if (!asked) return drop();
        for (std::size_t k = 0; k < w.size(); ++k)
            if (w[k].first->listed == 0 && !settle_queries(*w[k].first, plans[k])) return drop();
        ahead_ += w.size();

        parents.clear();
        for (auto& [c, up] : w)
            if (c->listed == 0) parents.push_back(c);
        froms.assign(parents.size(), 0);
    }
}

bool Walker::on_path(dev_t dev, ino_t ino) const {
    return std::any_of(stack_.begin(), stack_.end(), [&](const Frame& a) { return a.dev == dev && a.ino == ino; });
}

void Walker::join_rel(const Frame& f, std::string_view name) {
    scratch_.clear();
    if (!base_.empty()) {
        scratch_ = base_;
        scratch_ += U'/';
    }
    if (!f.rel.empty()) {
        scratch_ += f.rel;
        scratch_ += U'/';
    }
    decode_(name, scratch_);
}

std::size_t Walker::depth() const { return stack_.size(); }
std::uint64_t Walker::id_at(std::size_t level) const { return stack_[level].id; }
const std::string& Walker::name_at(std::size_t level) const { return stack_[level].name; }

Step Walker::next(Matcher& matcher, File& out, const cancel::Token* stop) {
    stop_ = stop;
    if (!started_) {
        started_ = true;
        Frame root;
        root.path = root_;
        root.name = root_;
        if (open_frame(root, nullptr, root_, matcher)) stack_.push_back(std::move(root));
    }
    const bool follow = opt_.follow_symlinks;
    while (!stack_.empty() && !stopped_) {
        Frame& f = stack_.back();
        if (!f.pruned) {
            std::vector<std::string> dirs;
            std::vector<unsigned char> links;
            for (std::size_t i = 0; i < f.dirs.size(); ++i) {
                join_rel(f, f.dirs[i]);
                if (matcher.ignored(scratch_)) continue;
                dirs.push_back(std::move(f.dirs[i]));
                links.push_back(f.dir_is_link[i]);
            }
            f.dirs = std::move(dirs);
            f.dir_is_link = std::move(links);
            f.pruned = true;
        }
        while (f.file_i < f.files.size()) {
            Entry& e = f.files[f.file_i++];
            const char* name = f.name_of(e);
            join_rel(f, name);
            if (!f.files_tested && matcher.ignored(scratch_)) continue;
            // An entry the interpreter could not reach by its full name (too long) and an
            // entry whose link test fails for any reason are skipped like one whose status
            // query fails: one unreadable entry never ends the walk.
            const std::size_t name_size = std::strlen(name);
            if (f.path.size() + 1 + name_size >= PATH_MAX) continue;
            if (!follow && e.link) continue;
            EntryStatus own;  // a status asked now, at the entry's turn
            const EntryStatus* st = &own;
            // With a matcher that answers by the path alone, the files to come were tested
            // when listed: a window of them is asked at once.
            if (e.status < 0 && !e.ignored && matcher.by_path_alone() && !ask_window(f, f.file_i - 1)) break;
            if (e.status < 0) {
                const int flags = file_flags();
                e.status = query(f.fd, name, flags, own);
                if (e.status == 0 && (flags & AT_SYMLINK_NOFOLLOW) && S_ISLNK(own.st_mode)) continue;
                // Ignored when listed, and not asked then: a directory was pruned then.
                const bool untyped = e.type == DT_UNKNOWN || e.type == DT_LNK;
                if (e.status == 0 && e.ignored && untyped && S_ISDIR(own.st_mode)) continue;
            } else if (e.status == 0) {
                st = e.windowed ? &window_[e.st_at] : &f.statuses[e.st_at];
            }
            if (e.status != 0) continue;
            // A link swapped in for a file since the listing: never yielded where links are
            // not followed, nor its target's status taken for the file's.
            if (!follow && S_ISLNK(st->st_mode)) continue;
            out.name.assign(name, name_size);
            out.rel = scratch_;
            out.size = static_cast<long long>(st->st_size);
            out.st = {};
            out.st.st_mode = st->st_mode;
            out.st.st_ino = st->st_ino;
            out.st.st_dev = st->st_dev;
            out.st.st_size = st->st_size;
            out.st.st_mtim = st->st_mtim;
            out.st.st_ctim = st->st_ctim;
            return Step::file;
        }
        if (stopped_) break;
        if (!f.files.empty()) f.files_done();
        // Ancestors stay open so that children are opened relative to them, up to a depth
        // that keeps well clear of the descriptor limit.
        if (stack_.size() > kOpenAncestors) f.close();
        bool entered = false;
        while (f.dir_i < f.dirs.size()) {
            std::size_t i = f.dir_i++;
            if (!follow && f.dir_is_link[i]) continue;
            if (enter(f, i, matcher)) {
                entered = true;  // f stays in place: the outer loop goes on with the child
                break;
            }
            if (stopped_) break;
        }
        if (!entered) {
            ahead_ -= f.ahead.size() - f.ahead_i;
            stack_.pop_back();  // closes it
        }
    }
    return Step::end;
}

}  // namespace brivel::dirwalk
