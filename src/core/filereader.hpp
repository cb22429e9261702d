// Sequential reads of one local file for streamed request bodies. Plain C++ without Python
// headers: callers release the GIL around every call, so a slow disk never stalls the
// interpreter.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cancel.hpp"

namespace brivel::files {

// The whole content of the regular file at `path` into `out`. Returns 0 or an errno, and
// EINVAL for a pipe, socket or device, which is never read (a read could block for ever).
int read_regular(const char* path, std::string& out);

// The answer of read_at_once and read_small for a file left to the streamed reader.
inline constexpr int kNotAtOnce = -1;

// The answer of FileReader::open_listed for what is not a regular file (nor a directory).
inline constexpr int kNotRegular = -2;

// The answer of an open held to a Found for what is no longer the file found: a symbolic
// link where links are not followed, or another file (another device or inode).
inline constexpr int kReplaced = -3;

// The file that a walk or a stat found at a path: its device and inode, and whether the path
// may reach it through symbolic links (a walk that follows them; else a link there now was
// swapped in since, and may lead anywhere, outside the project too).
struct Found {
    dev_t dev = 0;
    ino_t ino = 0;
    bool through_links = false;
};

Found found_of(const struct stat& st, bool through_links);

// 0 when `path` names a regular file that opens for reading now (one a lease holds counts:
// its open only waits); else the errno of the open, EISDIR for a directory, or kNotRegular,
// and, with `found`, kReplaced. Opened as open_listed opens, and closed at once.
int probe_regular(const char* path, const Found* found = nullptr);

// The whole content of the regular file at `path` into `buf` (st_size bytes), for a caller that
// keeps others waiting meanwhile (a small file read with the GIL held): `seen` is the lstat
// that found the file on a local file system. Read only when the file opened is that one, not
// a symbolic link, holds st_size bytes from the open to the end of the read, and every byte
// of it is in memory already. Returns 0, or kNotAtOnce for every other file and every failure
// of the open or the read (nothing usable in `buf`): an open a lease would make wait, a file
// written meanwhile, a read that would wait for the disk.
int read_at_once(const char* path, void* buf, const struct stat& seen);

// Stats `path` (following symbolic links) into `st` and, when it is a regular file of at most
// `limit` bytes, reads it whole into `out`. May wait as long as the file system makes it.
// Returns the errno of the stat; 0 with the file in `out`; or kNotAtOnce (with `st` valid)
// for a file that is not regular or larger, and for every failure of the open or the read. No
// file but a regular one is opened (save one swapped in between the stat and an open by name,
// where /proc cannot reopen the file): a named pipe's writer is never released by it. With
// `no_links`, a symbolic link at `path` is neither followed nor stat'ed: kReplaced.
int read_small(const char* path, std::size_t limit, struct stat& st, std::string& out, bool no_links = false);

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

    // The same for a regular file only, symbolic links followed: EISDIR for a directory,
    // EINVAL for a pipe, socket or device, which is never opened (an open for reading would
    // wait for a pipe's writer, or release one waiting in its own open; opening a device
    // acts on it). The file opened is the one found, not what the path names a moment
    // later, where /proc reopens it. Elsewhere (no /proc, or none usable, or no descriptor
    // left for a second one) the path is opened again, without waiting for a pipe, and what
    // it names by then must be a regular file: one free descriptor is enough. An open that a
    // lease makes wait still waits, as open() does. With `found`, as open_listed's.
    int open_regular(const char* path, const cancel::Token* stop = nullptr, const Found* found = nullptr);

    // The same for the files of a manifest, where the one found is not needed, at the cost of
    // a plain open: opened by name with O_NONBLOCK and kept only when fstat tells a regular
    // file, so that a pipe swapped in since the walk never makes it wait (nor a device act),
    // and it is read in blocking mode. EISDIR for a directory, kNotRegular for anything else
    // not regular. An open that a lease makes wait still waits, as open() does.
    // With `found`, only that file is kept: without its through_links, a symbolic link at
    // the path is never followed; and the file opened must have its device and inode.
    // kReplaced otherwise, nothing of it read (under a lease, nothing waited for either).
    int open_listed(const char* path, const cancel::Token* stop = nullptr, const Found* found = nullptr);

    // Reads up to `n` bytes: the count read, 0 at end of file (the file is then closed), or
    // -errno. A closed reader reads as end of file.
    long long read(void* buf, std::size_t n);

    // Moves to byte `offset` of an open file. Returns 0 or an errno.
    int seek(std::uint64_t offset);

    void close();
    bool is_open() const { return fd_ >= 0; }
    // The status of the open file: 0 or an errno (EBADF when none is open).
    int status(struct stat& st) const;
    // The size of a regular file when it was opened, or -1.
    long long size_at_open() const { return size_at_open_; }

  private:
    void adopt(int fd, const struct stat& st);

    int fd_ = -1;
    long long size_at_open_ = -1;
    bool nonblocking_ = false;  // opened with O_NONBLOCK, which no read has met yet
    const cancel::Token* stop_ = nullptr;
};

}  // namespace brivel::files
