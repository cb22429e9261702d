// The first lines of the upload journals in a directory. A journal's first line is its header,
// which names its upload and the file it was made for; the part lines below it (up to 10000)
// are not needed to tell whether an upload is still wanted, and are never read here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace brivel::journal_heads {

// A journal is named by its content hash: 64 lower-case hexadecimal digits, then ".json".
bool is_journal_name(std::string_view name);

struct Head {
    std::string sha;   // the content hash its name gives
    std::string line;  // its first line, without the line end
};

// The longest first line read: a header with a file name of PATH_MAX bytes, every byte
// written as a JSON escape, fits with room to spare.
inline constexpr std::size_t kMaxHead = std::size_t{64} << 10;

// The head of every regular file in `dir` named as a journal, in no particular order. Left
// out: a link (never followed), anything but a regular file, a file that cannot be opened or
// read, and one whose first line is longer than `max` bytes. Returns 0, the errno of the
// directory's listing (ENOENT: no directory, so no journal), or cancel::kCancelled once `stop`
// (asked before every file) is requested.
int read(const std::string& dir, std::vector<Head>& out, const cancel::Token* stop = nullptr,
         std::size_t max = kMaxHead);

// The first line of the one journal at `path`, under the same rules; false when it is left out.
bool head(const std::string& path, std::string& line, std::size_t max = kMaxHead);

}  // namespace brivel::journal_heads
