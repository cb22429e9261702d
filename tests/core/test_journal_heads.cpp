/*
 * Checks journal_heads against a temporary directory. is_journal_name accepts only a 64-character
 * lower-case hex stem followed by ".json". read returns the first line of each regular file with
 * such a name, and head reads one file's first line. A first line longer than the bound is dropped
 * rather than cut. A missing directory gives ENOENT, and a stop requested beforehand gives
 * cancel::kCancelled with nothing collected.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "check.hpp"
#include "temp_file.hpp"
#include "core/cancel.hpp"
#include "core/journal_heads.hpp"

using namespace brivel;
using check::TempDir;

namespace {

const std::string kSha(64, 'a');

// Reads with no stop token, then sorts by sha because listing order is not fixed and the tests
// index the result.
std::vector<journal_heads::Head> heads_of(const std::string& dir, std::size_t max = journal_heads::kMaxHead) {
    std::vector<journal_heads::Head> out;
    CHECK_EQ(journal_heads::read(dir, out, nullptr, max), 0);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sha < b.sha; });
    return out;
}

}  // namespace

TEST(journal_names_are_a_lower_case_content_hash_and_json) {
    CHECK(journal_heads::is_journal_name(kSha + ".json"));
    // All zeros followed by all f's covers both ends of the lower-case hex range.
    CHECK(journal_heads::is_journal_name(std::string(32, '0') + std::string(32, 'f') + ".json"));
    CHECK(!journal_heads::is_journal_name(std::string(64, 'A') + ".json"));
    CHECK(!journal_heads::is_journal_name(std::string(63, 'a') + ".json"));
    CHECK(!journal_heads::is_journal_name(kSha + ".json.tmp"));
    CHECK(!journal_heads::is_journal_name(kSha + ".jso"));
    CHECK(!journal_heads::is_journal_name(std::string(63, 'a') + "g.json"));
}

TEST(journal_heads_are_the_first_lines_of_the_journals_only) {
    TempDir dir;
    const std::string b(64, 'b'), c(64, 'c'), d(64, 'd'), e(64, 'e');
    dir.file(kSha + ".json", "{\"upload_id\": \"U\"}\n{\"part\": 1}\n");
    dir.file(b + ".json", "{\"upload_id\": \"V\"}\r\n");
    dir.file(c + ".json", "");  // a lock's file
    dir.file(d + ".json", "{\"cut\": ");  // no line end
    dir.file("notes.json", "{}\n");
    CHECK(::mkfifo(dir.at(e + ".json").c_str(), 0600) == 0);  // never waited for
    // A symbolic link with a valid journal name, pointing at a real journal, is not counted. The
    // four heads below leave it out, along with the FIFO, the directory and notes.json.
    CHECK(::symlink(dir.at(kSha + ".json").c_str(), dir.at(std::string(64, 'f') + ".json").c_str()) == 0);
    dir.dir(std::string(64, '0') + ".json");
    const auto heads = heads_of(dir.path);
    CHECK_EQ(heads.size(), 4u);
    if (heads.size() != 4) return;
    CHECK(heads[0].sha == kSha && heads[0].line == "{\"upload_id\": \"U\"}");
    CHECK(heads[1].sha == b && heads[1].line == "{\"upload_id\": \"V\"}");
    CHECK(heads[2].sha == c && heads[2].line.empty());
    CHECK(heads[3].sha == d && heads[3].line == "{\"cut\": ");
}

TEST(journal_heads_leave_out_a_first_line_over_the_bound) {
    TempDir dir;
    const std::string line(10000, 'x');
    dir.file(kSha + ".json", line + "\n");
    // The line is 10000 bytes without its newline, so a bound of 9999 drops the file entirely and
    // a bound of 10000 keeps it.
    CHECK_EQ(heads_of(dir.path, 9999).size(), 0u);
    const auto heads = heads_of(dir.path, 10000);
    CHECK(heads.size() == 1 && heads[0].line == line);
    std::string one;
    CHECK(!journal_heads::head(dir.at(kSha + ".json"), one, 9999));
    CHECK(journal_heads::head(dir.at(kSha + ".json"), one, 10000) && one == line);
    CHECK(!journal_heads::head(dir.at("missing.json"), one));
}

TEST(journal_heads_of_a_missing_directory_or_a_stop) {
    TempDir dir;
    std::vector<journal_heads::Head> out;
    CHECK_EQ(journal_heads::read(dir.at("missing"), out), ENOENT);
    dir.file(kSha + ".json", "{}\n");
    cancel::Token stopped;
    stopped.request();
    CHECK_EQ(journal_heads::read(dir.path, out, &stopped), cancel::kCancelled);
    // The journal in the directory is not read once the stop has been requested.
    CHECK(out.empty());
}
