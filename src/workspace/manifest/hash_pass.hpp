// The hash pass of the manifest resolution: the files whose cache entry did not hold are
// hashed, natively on worker threads while _sha256_file is the module's own, else through
// the namespace's _sha256_file on a thread pool. Also the outcome helpers both passes share.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/py.hpp"
#include "core/cachedoc.hpp"
#include "core/filereader.hpp"
#include "workspace/manifest/cache_entries.hpp"

namespace brivel::workspace {

struct HashWork {
    std::size_t index;                     // position in the pending list
    py::object local, rel, to, mode;
    std::optional<cachedoc::Signature> native;  // the signature of a native stat, else
    py::object stat_sig;                        // the namespace's signature mapping, or None
    std::optional<files::Found> found;          // the file a native stat found: no other is hashed
};

// Hashes every item, storing its ManifestFile at results[index] and its new cache entry
// (when it has a signature) in `fresh`; unreadable files are logged and left out.
void hash_pass(const std::vector<HashWork>& work, std::vector<py::object>& results, FreshEntries& fresh);

// ManifestFile(relpath=rel, sha256=sha, size=size, mode=mode, local_path=local, to=to). That of
// a large file also keeps `signature` (signature_tuple's: the stat its hash was computed or
// found under) outside its fields, for its upload to tell whether it is still the file hashed.
// That of a file the build may have reached through a symbolic link keeps `through_links`
// (kThroughLinks): the uploads of every other file follow no link.
py::object record(py::handle rel, py::handle sha, py::handle size, py::handle mode, py::handle local, py::handle to,
                  py::handle signature, bool through_links = false);

// The attribute that marks the record of a file the build may have reached through a link.
inline constexpr const char* kThroughLinks = "_through_links";

// The log line of a file left out: "Skipping unreadable <local>: <err>".
void warn_unreadable(py::handle local, py::handle err);

// The error logged for a pipe, socket or device node: those are never read, a read could
// block for ever.
py::object not_regular();

// The error logged for a file that is no longer the one found (files::kReplaced): a symbolic
// link, or another file, in its place.
py::object replaced();

// The error logged for a file whose hashing failed with `err`: not_regular() for one that is
// no regular file by then, replaced() for one that is not the file found, else the OSError of
// `err` (named `name`, None for a failed read, which names no file, as the interpreter
// reports it).
py::object hash_failure(int err, py::handle name);

}  // namespace brivel::workspace
