"""A read-only passthrough FUSE file system whose lookups, stats and opens each take a while,
as they do on a network or user-space file system with its caches off.

    python tests/support/slowfs.py [--unnumbered] SOURCE MOUNTPOINT DELAY_FILE [LOG_FILE]

runs it in the foreground until SIGTERM or SIGINT; each lookup, stat and open waits the
milliseconds that DELAY_FILE holds when it is made. Its listings give no entry types, as
many FUSE and network file systems do, and each entry's inode number, the one its status
gives; with --unnumbered, 0 instead, which the C library's readdir takes for an empty slot
(os.listdir, os.scandir and ls then see no entries). With LOG_FILE, each operation appends a line
"OPERATION PATH" to it before it answers. `SlowFs` mounts it from a test or a benchmark, in
a child process (a client holding the interpreter lock during a wait on the mount must not
stop the server too), and always unmounts it.
"""

from __future__ import annotations

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter


def can_mount() -> str | None:
    """Why no FUSE file system can be mounted here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("fusermount3"):
        return "no fusermount3 (the fuse3 package)"
    try:
        import mfusepy  # noqa: F401
    except Exception as exc:  # a missing libfuse3 fails the import too
        return f"mfusepy cannot be loaded: {exc}"
    return None


class SlowFs:
    """The passthrough of `source` mounted at `mountpoint` for a `with` block; `set_delay`
    changes the wait of the operations made after it. With `record`, `operations()` counts
    the operations the server answered since the mount or the last `forget_operations()`,
    by (operation, path below the mount point): "getattr" is a lookup or a status query,
    "open", "opendir", "readdir" and "readlink" are what they say. With `unnumbered`, its
    listings number every entry 0."""

    def __init__(self, source, mountpoint, delay_ms: float = 10, timeout: float = 10, record: bool = False,
                 unnumbered: bool = False):
        self.source, self.mountpoint = str(source), str(mountpoint)
        self.timeout, self.unnumbered = timeout, unnumbered
        fd, self.delay_file = tempfile.mkstemp(prefix="slowfs-delay-")
        os.close(fd)
        self.log_file = None
        if record:
            fd, self.log_file = tempfile.mkstemp(prefix="slowfs-log-")
            os.close(fd)
        self.set_delay(delay_ms)
        self.proc = None

    def set_delay(self, ms: float) -> None:
        with open(self.delay_file, "w") as f:
            f.write(str(ms))

    def operations(self) -> Counter:
        with open(self.log_file) as f:
            return Counter(tuple(line.rstrip("\n").split(" ", 1)) for line in f)

    def forget_operations(self) -> None:
        os.truncate(self.log_file, 0)

    def __enter__(self) -> "SlowFs":
        log = [self.log_file] if self.log_file else []
        flags = ["--unnumbered"] if self.unnumbered else []
        self.proc = subprocess.Popen([sys.executable, __file__, *flags, self.source, self.mountpoint, self.delay_file,
                                      *log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + self.timeout
        while not os.path.ismount(self.mountpoint):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.__exit__()
                raise OSError(f"the slow file system did not mount: {err.strip()[-500:]}")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc) -> None:
        if self.proc is None:
            return
        if os.path.exists(self.delay_file):
            os.unlink(self.delay_file)
        if self.log_file and os.path.exists(self.log_file):
            os.unlink(self.log_file)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if os.path.ismount(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], capture_output=True)
        self.proc.stderr.close()
        self.proc = None


class Ticker:
    """A thread that ticks every 5 ms while the `with` block runs; `max_gap` is the longest
    time between two of its ticks, about the longest the interpreter lock was kept from it."""

    def __init__(self):
        self.max_gap, self._stop = 0.0, threading.Event()
        self._thread = threading.Thread(target=self._tick, daemon=True)

    def _tick(self):
        last = time.perf_counter()
        while not self._stop.wait(0.005):
            now = time.perf_counter()
            self.max_gap, last = max(self.max_gap, now - last), now

    def __enter__(self) -> "Ticker":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def serve(source: str, mountpoint: str, delay_file: str, log_file: str | None = None,
          unnumbered: bool = False) -> None:
    import mfusepy

    log = open(log_file, "a", buffering=1) if log_file else None
    log_lock = threading.Lock()

    def record(op, path):
        if log:
            with log_lock:
                log.write(f"{op} {path}\n")

    def pause():
        try:
            with open(delay_file) as f:
                time.sleep(float(f.read() or 0) / 1000)
        except FileNotFoundError:
            pass

    class Passthrough(mfusepy.Operations):
        use_ns = True

        def _full(self, path):
            return os.path.join(source, path.lstrip("/"))

        def getattr(self, path, fh=None):
            record("getattr", path)
            pause()
            try:
                st = os.lstat(self._full(path))
            except OSError as exc:
                raise mfusepy.FuseOSError(exc.errno or errno.EIO)
            keys = ("st_ino", "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime_ns",
                    "st_mtime_ns", "st_ctime_ns")
            out = {k: getattr(st, k) for k in keys}
            for k in ("atime", "mtime", "ctime"):
                out[f"st_{k}"] = out.pop(f"st_{k}_ns")
            return out

        def opendir(self, path):
            record("opendir", path)
            return 0

        def readdir(self, path, fh):
            record("readdir", path)
            full = self._full(path)
            # Each entry carries its source's inode number, as every node does here (use_ino):
            # one that carries 0 is an empty slot to the C library's readdir, which os.listdir,
            # os.scandir and ls then skip. No entry type (mode 0), as announced.
            if unnumbered:
                return [".", "..", *os.listdir(full)]  # mfusepy's zeroed status for each
            try:
                listed = [(".", os.lstat(full).st_ino), ("..", os.lstat(os.path.join(full, "..")).st_ino)]
                with os.scandir(full) as entries:
                    listed += [(e.name, e.inode()) for e in entries]
            except OSError as exc:
                raise mfusepy.FuseOSError(exc.errno or errno.EIO)
            return [(name, {"st_ino": ino}, 0) for name, ino in listed]

        def readlink(self, path):
            record("readlink", path)
            return os.readlink(self._full(path))

        def open(self, path, flags):
            record("open", path)
            pause()
            try:
                return os.open(self._full(path), os.O_RDONLY)
            except OSError as exc:
                raise mfusepy.FuseOSError(exc.errno or errno.EIO)

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def release(self, path, fh):
            os.close(fh)
            return 0

        def statfs(self, path):
            st = os.statvfs(source)
            return {k: getattr(st, k) for k in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    # The source's inode numbers (use_ino): a node the kernel forgets comes back with the same
    # one, as on a real file system, and a cached entry's signature still matches.
    mfusepy.FUSE(Passthrough(), mountpoint, foreground=True, ro=True, use_ino=True, attr_timeout=0,
                 entry_timeout=0, negative_timeout=0, max_threads=128)


if __name__ == "__main__":
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source")
    ap.add_argument("mountpoint")
    ap.add_argument("delay_file")
    ap.add_argument("log_file", nargs="?")
    ap.add_argument("--unnumbered", action="store_true", help="number every listed entry 0")
    a = ap.parse_args()
    serve(a.source, a.mountpoint, a.delay_file, a.log_file, a.unnumbered)
