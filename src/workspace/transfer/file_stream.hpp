// A local file as a streamed request body: an iterator of bytes chunks that the HTTP client
// sends one after the other. Each chunk is read (and, where asked, hashed) with the GIL
// released, so other upload workers keep running while this one waits on the disk; one chunk
// is read ahead so that the body can still be refused before its last byte goes out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/filereader.hpp"
#include "common/fspath.hpp"

namespace brivel::workspace {

// Creates the iterator class (not a module attribute).
void define_file_stream(py::module_& m);

// RuntimeError "Local file <path> changed during upload (<detail>)": the bytes on disk are
// no longer those the content hash names, so they must not be stored under it.
[[noreturn]] void raise_changed_file(py::handle path, const std::string& detail);
// The same with the detail "expected sha256=<12>, got <12>".
[[noreturn]] void raise_changed_content(py::handle path, py::handle expected_hex, py::handle got_hex);
// The error of an upload of `file` that is no longer the file it checked (files::kReplaced): a
// symbolic link where the build followed none, which may lead out of the project, or another
// file in its place. What is there now is refused as every road refuses it, never opened:
// nothing (the stat's errno), a pipe, socket or device (errors::raise_not_regular); and a
// regular file as a changed one, the detail "replaced by a symbolic link or another file"
// (with `label` as the path).
[[noreturn]] void raise_replaced_file(const fspath::Encoded& file, py::handle label);

class FileStream {
  public:
    // Opens the file (OSError as open() raises it, directories included); with
    // `regular_only`, a regular file only (FileReader::open_regular: a pipe, socket or device
    // is refused with errors::raise_not_regular, not waited for). With a `declared` length
    // (the request's), a file that grows past it fails the body at once and one that ends
    // short of it before its last chunk is handed out (raise_changed_file, with `label` as the
    // path): both cost nothing per byte. With a non-empty `expected_hex` the content is also
    // hashed as it streams, and a file whose bytes no longer hash to it fails the body
    // (raise_changed_content) before its last chunk, so the store never receives a complete,
    // wrong object; that is for a store that does not hash the body itself. With `found`
    // (and `regular_only`), only that file is read (raise_replaced_file otherwise).
    FileStream(const fspath::Encoded& file, py::handle label, const std::string& expected_hex, bool regular_only,
               std::optional<std::uint64_t> declared, const files::Found* found = nullptr);
    ~FileStream();
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    const py::object& body() const { return body_; }

    struct State;

  private:
    py::object body_;  // the Python iterator; owns the state
    State* state_;     // borrowed from `body_`
};

}  // namespace brivel::workspace
