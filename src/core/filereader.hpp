// Sequential reads of one local file for streamed request bodies. Plain C++ without Python
// headers: callers release the GIL around every call, so a slow disk never stalls the
// interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cancel.hpp"

namespace brivel::files {

// Size of the file at `path`, following symbolic links. Returns 0 or the errno of stat.
int stat_size(const char* path, std::uint64_t& size);

// The whole content of the regular file at `path` into `out`. Returns 0 or an errno, and
// EINVAL for a pipe, socket or device, which is never read (a read could block for ever).
int read_regular(const char* path, std::string& out);

// read_at_once's answer for a file that it leaves to a reader that may wait.
inline constexpr int kNotAtOnce = -1;

// The whole content of the regular file at `path` into `buf`, when the file holds exactly
// `size` bytes (the size a stat has just given) from the open to the end of the read, and
// every byte of it is in memory already: a read that cannot wait, for a caller that keeps
// others waiting meanwhile (a small file read with the GIL held). Returns 0; kNotAtOnce for
// a pipe or a directory, a file written meanwhile, or a read that would have to wait for the
// disk (nothing usable in `buf`); or the errno of the open.
int read_at_once(const char* path, void* buf, std::size_t size);

class FileReader {
  public:
    FileReader() = default;
    ~FileReader() { close(); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens read-only. Returns 0 or an errno (EISDIR for a directory, as the interpreter's
    // open() reports it, rather than failing at the first read). With `stop`, an open or a
    // read that a signal breaks off (one that waits on a named pipe) ends with
    // cancel::kCancelled once the stop is requested, instead of waiting again.
    int open(const char* path, const cancel::Token* stop = nullptr);

    // Reads up to `n` bytes: the count read, 0 at end of file (the file is then closed), or
    // -errno. A closed reader reads as end of file.
    long long read(void* buf, std::size_t n);

    // Moves to byte `offset` of an open file. Returns 0 or an errno.
    int seek(std::uint64_t offset);

    void close();
    bool is_open() const { return fd_ >= 0; }
    // The size of a regular file when it was opened, or -1.
    long long size_at_open() const { return size_at_open_; }

  private:
    int fd_ = -1;
    long long size_at_open_ = -1;
    const cancel::Token* stop_ = nullptr;
};

}  // namespace brivel::files
