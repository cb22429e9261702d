#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/cancel.hpp"
#include "core/dirwalk.hpp"
#include "temp_file.hpp"

using namespace brivel;
using check::TempDir;

namespace {

// Ignores every path with a segment that ends in `suffix`; says whether it answers by the
// path alone, and counts its calls.
class Suffix : public dirwalk::Matcher {
  public:
    Suffix(std::u32string suffix, bool by_path) : suffix_(std::move(suffix)), by_path_(by_path) {}
    bool ignored(glob::View rel) override {
        ++calls;
        for (std::size_t from = 0; from <= rel.size();) {
            std::size_t end = rel.find(U'/', from);
            if (end == glob::View::npos) end = rel.size();
            const glob::View seg = rel.substr(from, end - from);
            if (seg.size() >= suffix_.size() && seg.substr(seg.size() - suffix_.size()) == suffix_) return true;
            from = end + 1;
        }
        return false;
    }
    bool by_path_alone() const override { return by_path_; }
    int calls = 0;

  private:
    std::u32string suffix_;
    bool by_path_;
};

std::string utf8(const glob::Text& t) {
    std::string out;
    for (char32_t c : t) out += static_cast<char>(c);  // the tests' names are ASCII
    return out;
}

// "relpath:size" of every file the walk yields, in order.
std::vector<std::string> walk(const std::string& root, dirwalk::Matcher& m, const dirwalk::Options& o) {
    dirwalk::Walker w(root, {}, o, &glob::decode_fs);
    std::vector<std::string> out;
    dirwalk::File f;
    while (w.next(m, f) == dirwalk::Step::file) out.push_back(utf8(f.rel) + ":" + std::to_string(f.size));
    return out;
}

void tree(const TempDir& t) {
    t.file("top", "1");
    t.dir("sub");
    t.file("sub/a", "22");
    t.dir("sub/cache.x");
    t.file("sub/cache.x/hidden", "333");
    t.file("skip.x", "4444");
    t.dir("sub/deep");
    t.file("sub/deep/b", "55555");
    ::symlink("top", t.at("link_file").c_str());
    ::symlink("sub", t.at("link_dir").c_str());
    ::symlink("nowhere", t.at("dangling").c_str());
}

}  // namespace

TEST(walk_by_path_alone_equals_the_walk_that_tells_kinds_apart) {
    TempDir t;
    tree(t);
    for (bool follow : {false, true}) {
        for (std::size_t workers : {1u, 4u}) {
            dirwalk::Options o;
            o.follow_symlinks = follow;
            o.workers = workers;
            Suffix kinds(U".x", false), path(U".x", true);
            const auto told = walk(t.path, kinds, o);
            o.same_matcher = true;
            const auto asked = walk(t.path, path, o);
            CHECK(told == asked);
            CHECK(!told.empty() && told.front() == "top:1");
            bool linked = false, hidden = false, skipped = false;
            for (const std::string& s : told) {
                linked |= s.rfind("link_", 0) == 0;
                hidden |= s.find("hidden") != std::string::npos;
                skipped |= s.rfind("skip.x", 0) == 0;
            }
            CHECK_EQ(linked, follow);
            CHECK(!hidden && !skipped);
        }
    }
}

TEST(walk_tells_directories_it_could_not_list_but_not_those_gone) {
    TempDir t;
    t.dir("open");
    t.file("open/f", "1");
    t.dir("locked");
    t.file("locked/g", "2");
    ::chmod(t.at("locked").c_str(), 0);
    const int probe = ::open(t.at("locked").c_str(), O_RDONLY | O_DIRECTORY);
    if (probe >= 0) {
        ::close(probe);  // permissions do not bind this process (root): nothing to test
        ::chmod(t.at("locked").c_str(), 0755);
        return;
    }
    dirwalk::Walker w(t.path, {}, {}, &glob::decode_fs);
    Suffix none(U"\x1", true);
    dirwalk::File f;
    std::vector<std::string> got;
    while (w.next(none, f) == dirwalk::Step::file) got.push_back(utf8(f.rel));
    ::chmod(t.at("locked").c_str(), 0755);
    CHECK(got == std::vector<std::string>{"open/f"});
    CHECK_EQ(w.left_out().size(), 1u);
    CHECK(w.left_out()[0].path == t.at("locked") && w.left_out()[0].error == EACCES);
}

TEST(walk_that_is_stopped_ends_and_stays_ended) {
    TempDir t;
    tree(t);
    cancel::Token stop;
    stop.request();
    dirwalk::Walker w(t.path, {}, {}, &glob::decode_fs);
    Suffix none(U"\x1", true);
    dirwalk::File f;
    CHECK(w.next(none, f, &stop) == dirwalk::Step::end);
    CHECK(w.next(none, f) == dirwalk::Step::end);
    CHECK(w.left_out().empty());
}

TEST(walk_of_a_missing_root_yields_nothing_and_tells_nothing) {
    TempDir t;
    dirwalk::Walker w(t.at("missing"), {}, {}, &glob::decode_fs);
    Suffix none(U"\x1", true);
    dirwalk::File f;
    CHECK(w.next(none, f) == dirwalk::Step::end);
    CHECK(w.left_out().empty());
}

TEST(query_clock_waits_only_for_queries_that_wait_in_a_row) {
    using std::chrono::microseconds;
    const auto slow = dirwalk::QueryClock::kSlow, fast = microseconds(2);
    // One wait alone now and then (a disk's first look at a directory, a busy machine):
    // queries stay one after another.
    dirwalk::QueryClock clock;
    for (int i = 0; i < 1000; ++i) clock.alone(i % 5 == 0 ? slow * 10 : fast);
    CHECK(!clock.waiting());
    // Queries that wait in a row: side by side.
    for (int i = 0; i < dirwalk::QueryClock::kWaitsInRow; ++i) clock.alone(slow);
    CHECK(clock.waiting());
    // Until a round side by side answers fast on average; one slow round keeps them so.
    clock.together(slow * 8, 8);
    CHECK(clock.waiting());
    clock.together(fast * 8, 8);
    CHECK(!clock.waiting());
    clock.alone(slow);
    CHECK(!clock.waiting());
}

TEST(walk_that_follows_no_link_never_takes_the_status_of_a_link_swapped_in_since_the_listing) {
    // The files of a listing, typed as regular by it, are replaced by links to a file outside
    // once the walk has yielded the first one: a file whose status is asked after that is not
    // yielded, and none is yielded with the status of the file outside.
    TempDir outside;
    outside.file("big", std::string(4321, 'o'));
    struct stat out {};
    CHECK_EQ(::stat(outside.at("big").c_str(), &out), 0);
    for (const bool by_path : {false, true}) {
        TempDir t;
        for (int i = 0; i < 600; ++i) t.file("f" + std::to_string(i), "1");
        dirwalk::Walker w(t.path, {}, {}, &glob::decode_fs);
        Suffix none(U"\x1", by_path);
        dirwalk::File f;
        CHECK(w.next(none, f) == dirwalk::Step::file);
        std::vector<std::string> yielded{f.name};
        for (int i = 0; i < 600; ++i) {
            const std::string name = "f" + std::to_string(i);
            if (name == f.name) continue;
            CHECK_EQ(::unlink(t.at(name).c_str()), 0);
            CHECK_EQ(::symlink(outside.at("big").c_str(), t.at(name).c_str()), 0);
        }
        while (w.next(none, f) == dirwalk::Step::file) {
            CHECK_EQ(f.size, 1);
            CHECK(!S_ISLNK(f.st.st_mode) && f.st.st_ino != out.st_ino);
            yielded.push_back(f.name);
        }
        // Those asked before the swap (a window ahead, where the matcher answers by the path
        // alone) are yielded as what they were then.
        CHECK(yielded.size() < 600);
    }
}
