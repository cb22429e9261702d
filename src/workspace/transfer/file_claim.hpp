// What a manifest says of a local file, and the checks that hold an upload to it: the bytes
// stored under a content hash must be those the hash names. A record of the build keeps the
// stat signature (size, mtime_ns, ctime_ns, inode) under which its hash was computed or taken
// from the hash cache; while the file still has it, the hash still holds and nothing needs
// reading again. A file whose signature moved is hashed again before anything is sent. And
// a file the build did not reach through a symbolic link is read through none: a link in its
// place may lead out of the project, and nothing of what it leads to is read or sent.
#pragma once

#include <string>

#include "common/fspath.hpp"
#include "common/py.hpp"
#include "core/cachedoc.hpp"
#include "core/filereader.hpp"

namespace brivel::workspace {

// The file `path` must still hash to `sha` (hex): RuntimeError "Local file <path> changed
// during upload (expected sha256=<12>, got <12>)" otherwise. The module's own hash reads a
// regular file only (a pipe or a device in its place would keep the caller waiting); a
// replaced _sha256_file is called as it is.
void verify_content(py::handle path, py::handle sha);

// While alive, the uploads of `path` on this thread are held to what the record `mf` (a
// ManifestFile of the manifest being uploaded) says of it. Held by the upload driver around
// its call, so that a subclass's upload method calling the class's own still gets the check.
// Used with the GIL held, on one thread.
class FileClaim {
  public:
    FileClaim(py::handle path, py::handle mf);
    ~FileClaim();
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    // The innermost claim on this thread for the file `file`, or null.
    static const FileClaim* find(const fspath::Encoded& file);

    // Whether `now` is the signature the build hashed the file under.
    bool unchanged(const cachedoc::Signature& now) const;
    // Whether the record keeps that signature (else the file's content is what tells).
    bool has_signature() const;
    // Whether the build may have reached the file through a symbolic link.
    bool through_links() const { return through_links_; }

  private:
    std::string bytes_;    // the path, encoded; empty: no claim (the path did not encode)
    py::object signature_; // signature_tuple's, or None: the content is checked
    bool through_links_ = false;
};

// Whether an upload of `file` on this thread may follow a symbolic link at its path: not
// where a claim says the build reached it through none. A path uploaded outside a manifest
// is the caller's own, and followed as open() follows it.
bool links_allowed(const fspath::Encoded& file);

// The signature of the regular file at `file` now, links followed where links_allowed, without
// the GIL; `found` receives the file it is the signature of, for the reads that follow. A pipe,
// socket or device is refused with OSError(EINVAL) as on the other roads, never opened; a
// link where none may be followed raises raise_replaced_file; a file that cannot be opened
// for reading raises as open() does.
cachedoc::Signature signature_now(const fspath::Encoded& file, files::Found& found);

// Whether the file at `file` still has the signature `seen`; false also when it cannot be
// stat'ed. Raises nothing: for a call already on its way out.
bool still(const fspath::Encoded& file, const cachedoc::Signature& seen);

}  // namespace brivel::workspace
