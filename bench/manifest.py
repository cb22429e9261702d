"""Manifest-building benchmark: build_manifest against the baselines a user has at hand.

Run:  python bench/manifest.py [--small N] [--repeat R] [--large-mib M] [--large-files K]
                               [--tree PATH ...] [--skip-real] [--skip-large] [--skip-memory]
                               [--slow-files N] [--slow-delay MS] [--skip-slow] [--only-slow]
                               [--lane native|step|step-unshortened]
       python bench/manifest.py --against LABEL=PYTHON [--against ...] [--only-against]
                               [--against-repeat R] [--against-small N] [--against-medium N]
                               [--one-dir N] [--syscalls]

Every figure is a ratio of two medians of R runs (default 5) measured in the same run, the
contenders taken in turns so that a busy spell of the shared machine weighs on all alike;
gc.collect() runs before each timed run and tearing the result down is not timed. The hash
cache lives in a private BRIVEL_CACHE_DIR under the temporary directory.

"The plain script" is what a user would write by hand, on one thread: os.walk with the ignored
directory names pruned through a set, ignored files skipped by name and suffix (both derived
from DEFAULT_IGNORE_PATTERNS and the root's .gitignore), symbolic links to files skipped,
hashlib.sha256(f.read()) per file, collecting (relpath, sha256, size, mode). Before any timing
the script and build_manifest must agree on that set of files.

1. Synthetic tree: N files (default 20,000) of 200-4000 bytes in about N/57 directories three
   levels deep, plus __pycache__/, *.pyc, node_modules/ and .git/ material to prune. Page cache
   warm throughout. Warm build (hash cache filled) against the bare stat walk
   `find ROOT -printf '%s %T@ %i\\n' >/dev/null` (its start-up, `find ROOT -maxdepth 0`, is
   subtracted) and against os.walk + os.stat; cold build (no cache file) and warm build against
   the plain script.
2. Peak memory of a build of the synthetic tree, cold and warm, each in a fresh interpreter:
   "result" is what tracemalloc sees the result hold; "peak" is the larger of tracemalloc's
   peak during the build and the growth of the peak resident size over the resident size just
   before it (a separate child, so that tracemalloc's own books stay out). Native buffers show
   only in the resident figure.
3. Real trees: the interpreter's library directory and a site-packages directory, each built as
   Workspace(root=DIR), warm and cold against the plain script. --tree PATH adds a tree;
   with --skip-real only the --tree ones run.
4. Large files: M MiB (default 1024) in K files (default 4), written, fsync'ed and evicted from
   the page cache (posix_fadvise DONTNEED) before each cold run, against sha256sum of the same
   files run in parallel with xargs -P <cores> (and, informative, hashlib.file_digest on as
   many threads); also with the page cache warm. On a virtual machine the host may still
   cache the disk's blocks, which nothing inside the guest can drop.

5. Slow file system: a project of --slow-files modules (default 391) with its __pycache__/ and
   .git/ behind the FUSE pass-through of tests/support/slowfs.py, whose every lookup, status
   query and open waits --slow-delay ms (default 10) and whose listings give no entry types, as
   many FUSE and network file systems do. Warm build against cold build (the mount's pages
   dropped before each), and cold build against the plain script run on the mount. Needs
   /dev/fuse, fusermount3 and mfusepy; skipped where they are missing.

6. Against other builds (--against LABEL=PYTHON, repeatable: the interpreter of a venv where
   another build of brivel is installed; this interpreter's build is "branch"). Each figure is
   measured in a fresh child interpreter of each contender, the contenders taken in turns, their
   order rotated each round; each has a hash-cache directory of its own. On a local disk:
   - the walk's extra memory: the peak resident size above the size before, while
     _walk_tree runs over --one-dir empty files (default 200,000) in one directory;
   - build times of synthetic trees of --against-small and --against-medium files (section 1's
     shape; defaults 20,000 and 100,000), cold (the page cache dropped, as root, and no cache
     file) and warm (pages and cache file warm), and a cold build of the one directory;
   - with --syscalls, the cold build of the one directory once more, its system calls counted
     by perf stat (needs perf and the kernel's system-call events): the threads it started and
     its futex calls.
   On the slow file system (section 5's project and mount; not with --skip-slow): warm build
   against cold build, per contender. Cold runs need root (/proc/sys/vm/drop_caches); without it they are skipped.

--lane step measures the step-by-step lane: _walk_tree is rebound to a wrapper of itself, so
that build_manifest takes every step through the module namespace instead of its native pass.
--lane step-unshortened is that lane without its two native shortcuts (the batched native stat
and the native hash workers): _stat_signature, _hash_cache_hit and _sha256_file are rebound to
functools.partial of themselves, which costs next to nothing per call but is not the module's
own, so every item goes through the namespace. Comparing it with --lane step tells what the
shortcuts pay.

Nothing here is a test. Set BENCH_DIR to put the temporary trees elsewhere than /tmp.
"""

import argparse
import concurrent.futures
import contextlib
import functools
import gc
import hashlib
import json
import logging
import os
import random
import shutil
import site
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc
from pathlib import Path

import brivel.workspace as ws

from peak_memory import extra_peak, reset_peak, status_kib

WILDCARDS = frozenset("*?[")


# ---------------------------------------------------------------- the plain script --

class PlainRules:
    """The ignore patterns as a user writes them by hand: a set of names and a tuple of
    suffixes, tested on every directory and file name. `unexpressed` lists the patterns
    that fit neither (the comparison is then made on the files both sides ship)."""

    def __init__(self, patterns):
        names, suffixes, self.unexpressed = set(), [], []
        for pattern in patterns:
            cleaned, _ = ws._normalize_pattern(pattern)
            if not cleaned:
                continue
            if "/" in cleaned:
                self.unexpressed.append(pattern)
            elif not WILDCARDS & set(cleaned):
                names.add(cleaned)
            elif cleaned[0] == "*" and not WILDCARDS & set(cleaned[1:]):
                suffixes.append(cleaned[1:])
            else:
                self.unexpressed.append(pattern)
        self.names = frozenset(names)
        self.suffixes = tuple(suffixes)

    @classmethod
    def for_root(cls, root):
        return cls([*ws.DEFAULT_IGNORE_PATTERNS, *ws.load_gitignore(root)])


def plain_script(root, rules, read=True):
    """(relpath, sha256, size, mode) of every shipped file; with read=False only os.stat
    per file, giving (relpath, size)."""
    names, suffixes = rules.names, rules.suffixes
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in names and not d.endswith(suffixes)]
        rel_dir = os.path.relpath(dirpath, root)
        for name in filenames:
            if name in names or name.endswith(suffixes):
                continue
            path = os.path.join(dirpath, name)
            rel = name if rel_dir == "." else f"{rel_dir}/{name}"
            try:
                if not read:
                    out.append((rel, os.stat(path).st_size))
                    continue
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                    mode = os.fstat(f.fileno()).st_mode & 0o777
                out.append((rel, hashlib.sha256(data).hexdigest(), len(data), mode))
            except OSError:
                continue
    return out


def shipped(built):
    return {(f.relpath, f.sha256, f.size, f.mode) for f in built.files}


def agree(built, plain, rules):
    """None when both sides ship the same files, else a line saying how they differ. With
    patterns a set cannot express, only the files both ship must carry the same content."""
    ours, theirs = shipped(built), set(plain)
    if ours == theirs:
        return None
    if rules.unexpressed:
        by_rel = {f[0]: f for f in theirs}
        common = [f for f in ours if f[0] in by_rel]
        if all(by_rel[f[0]] == f for f in common):
            print(f"    patterns a set cannot express: {rules.unexpressed}; compared on the "
                  f"{len(common)} files both ship ({len(ours) - len(common)} only in the build, "
                  f"{len(theirs) - len(common)} only in the plain script)")
            return None
    only_build = sorted(ours - theirs)[:3]
    only_plain = sorted(theirs - ours)[:3]
    return f"build and plain script disagree: only in the build {only_build}, only in the script {only_plain}"


# ---------------------------------------------------------------- timing ------------

def medians(repeat, cases):
    """Median seconds of each case: (fn, before or None), the cases run in turns; `before`
    prepares a run untimed, and the result is dropped after the clock stops."""
    runs = [[] for _ in cases]
    for _ in range(repeat):
        for times, (fn, before) in zip(runs, cases):
            if before:
                before()
            gc.collect()
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
            del result
    return [statistics.median(times) for times in runs]


def shown(seconds):
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.2f} s"


def report(label, ours, base_label, base, goal=None, faster=False):
    """One line: the two times, the ratio and the goal. faster=True states the speed-up
    (base / ours, goal a minimum), else the time ratio (ours / base, goal a maximum)."""
    ratio = base / ours if faster else ours / base
    if goal is None:
        tail = "(informative)"
    else:
        met = ratio >= goal if faster else ratio <= goal
        tail = f"(goal {'>=' if faster else '<='} {goal:g}x)  {'met' if met else 'MISSED'}"
    print(f"    {label:12} {shown(ours):>10} | {base_label:12} {shown(base):>10} | "
          f"{ratio:.2f}x {'faster' if faster else base_label} {tail}")


def run_quiet(cmd, **kw):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, **kw)


# ---------------------------------------------------------------- synthetic tree ----

def make_small_tree(root, n, per_dir=57):
    """n shipped files of 200-4000 bytes, per_dir to a directory, three levels deep, and
    ignored material beside them: __pycache__/ and *.pyc in every directory, a node_modules/
    of 2,000 files and a .git/ of 500."""
    rng = random.Random(12345)
    dirs = max(1, round(n / per_dir))
    for d in range(dirs):
        sub = root / f"pkg{d // 50}" / f"mod{d // 5 % 10}" / f"part{d % 5}"
        (sub / "__pycache__").mkdir(parents=True)
        count = n // dirs + (d < n % dirs)
        for k in range(count):
            (sub / f"file{k}.py").write_bytes(rng.randbytes(rng.randrange(200, 4001)))
            if k % 8 == 0:
                (sub / "__pycache__" / f"file{k}.cpython-311.pyc").write_bytes(b"c" * 100)
        (sub / "stale.pyc").write_bytes(b"p" * 50)
    for i in range(200):
        lib = root / "node_modules" / f"lib{i}"
        lib.mkdir(parents=True)
        for k in range(10):
            (lib / f"f{k}.js").write_bytes(b"j" * 300)
    (root / ".git" / "objects").mkdir(parents=True)
    for i in range(500):
        (root / ".git" / "objects" / f"o{i}").write_bytes(b"g" * 100)


def bench_small(root, repeat):
    spec = ws.Workspace(root=root)
    cache = ws._hash_cache_path(root)
    rules = PlainRules.for_root(root)
    built = ws.build_manifest(spec)
    plain = plain_script(root, rules)
    problem = agree(built, plain, rules)
    assert problem is None and not rules.unexpressed, problem
    assert built.total_size_bytes == sum(f[2] for f in plain)
    dirs = sum(1 for _ in os.walk(root))
    print(f"1. synthetic tree: {len(built.files)} files shipped, {built.total_size_bytes / 1e6:.1f} MB, "
          f"{dirs} directories (ignored ones included); page cache warm")
    del built, plain

    def find():
        run_quiet(["find", str(root), "-printf", r"%s %T@ %i\n"])

    def drop_cache():
        cache.unlink(missing_ok=True)

    find_start, find_t, stat_walk, cold, warm, script = medians(repeat, [
        (lambda: run_quiet(["find", str(root), "-maxdepth", "0", "-printf", ""]), None),
        (find, None),
        (lambda: plain_script(root, rules, read=False), None),
        (lambda: ws.build_manifest(spec), drop_cache),
        (lambda: ws.build_manifest(spec), None),  # the cold run before it filled the cache
        (lambda: plain_script(root, rules), None),
    ])
    find_t = max(find_t - find_start, 1e-6)
    report("warm build", warm, "find", find_t, goal=2)
    report("warm build", warm, "os.walk+stat", stat_walk)
    report("cold build", cold, "plain script", script, goal=2, faster=True)
    report("warm build", warm, "plain script", script, faster=True)
    print(f"    (find's start-up, {shown(find_start)}, is subtracted from its time)")


# ---------------------------------------------------------------- peak memory -------

def memory_child(root, mode, method):
    """Runs in a fresh interpreter: one build of `root`, prints its memory figures as JSON."""
    logging.getLogger("brivel.workspace").setLevel(logging.ERROR)
    root = Path(root)
    with tempfile.TemporaryDirectory(dir=root.parent) as tiny:  # everything the build loads, loaded
        Path(tiny, "f").write_bytes(b"x")
        ws.build_manifest(ws.Workspace(root=tiny))
    if mode == "cold":
        ws._hash_cache_path(root).unlink(missing_ok=True)
    spec = ws.Workspace(root=root)
    gc.collect()
    if method == "traced":
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        result = ws.build_manifest(spec)
        gc.collect()
        current, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        figures = {"result": current - before, "peak": peak - before}
    else:
        reset_peak()
        before = status_kib("VmRSS")
        result = ws.build_manifest(spec)
        figures = {"peak": (status_kib("VmHWM") - before) * 1024}
    figures["files"] = len(result.files)
    print(json.dumps(figures))


def bench_memory(root, lane):
    def child(mode, method):
        out = subprocess.run([sys.executable, __file__, "--memory-child", str(root), mode, method, lane],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out.splitlines()[-1])

    print("2. peak memory of a build of the synthetic tree, each in a fresh interpreter "
          "(native buffers show only in the resident size)")
    for mode in ("cold", "warm"):  # a cold child leaves the cache filled for the warm ones
        traced, resident = child(mode, "traced"), child(mode, "rss")
        peak = max(traced["peak"], resident["peak"])
        ratio = peak / traced["result"]
        print(f"    {mode} build: result {traced['result'] / 1e6:.1f} MB ({traced['files']} files) | peak "
              f"{peak / 1e6:.1f} MB (traced {traced['peak'] / 1e6:.1f} MB, resident +{resident['peak'] / 1e6:.1f} MB) "
              f"| {ratio:.2f}x result (goal <= 1.5x)  {'met' if ratio <= 1.5 else 'MISSED'}")


# ---------------------------------------------------------------- real trees --------

def real_trees():
    """The interpreter's library directory and the fullest site-packages directory."""
    paths = sysconfig.get_paths()
    candidates = [paths["purelib"], *site.getsitepackages()]
    existing = [c for c in dict.fromkeys(candidates) if os.path.isdir(c)]
    trees = [paths["stdlib"]]
    if existing:
        trees.append(max(existing, key=lambda c: len(os.listdir(c))))
    return trees


def bench_real(tree, repeat):
    root = Path(tree).resolve()
    spec = ws.Workspace(root=root)
    cache = ws._hash_cache_path(root)
    rules = PlainRules.for_root(root)
    cache.unlink(missing_ok=True)
    built = ws.build_manifest(spec)  # these two passes also fill the page cache
    plain = plain_script(root, rules)
    print(f"3. {root}: {len(built.files)} files shipped, {built.total_size_bytes / 1e6:.1f} MB")
    problem = agree(built, plain, rules)
    del built, plain
    if problem:
        print(f"    not timed: {problem}")
        return
    cold, warm, script = medians(repeat, [
        (lambda: ws.build_manifest(spec), lambda: cache.unlink(missing_ok=True)),
        (lambda: ws.build_manifest(spec), None),
        (lambda: plain_script(root, rules), None),
    ])
    report("warm build", warm, "plain script", script, goal=4, faster=True)
    report("cold build", cold, "plain script", script, goal=2, faster=True)


# ---------------------------------------------------------------- large files -------

def evict(paths):
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def bench_large(large, mib, files, repeat, cores):
    large.mkdir()
    each = mib * 1048576 // files
    paths = []
    block = os.urandom(1048576)
    for i in range(files):
        p = large / f"blob{i}.bin"
        with open(p, "wb") as f:
            f.writelines(block[k % 7:] + block[:k % 7] for k in range(each // 1048576))
        paths.append(p)
    spec = ws.Workspace(root=large)
    cache = ws._hash_cache_path(large)
    listing = "\0".join(map(str, paths)).encode()

    def sha256sum():
        run_quiet(["xargs", "-0", "-n", "1", "-P", str(cores), "sha256sum"], input=listing)

    def file_digests():  # the same in plain Python: hashlib releases the GIL while it hashes
        def digest(path):
            with open(path, "rb") as f:
                return hashlib.file_digest(f, "sha256").hexdigest()

        with concurrent.futures.ThreadPoolExecutor(cores) as pool:
            return list(pool.map(digest, paths))

    def cold_build():
        cache.unlink(missing_ok=True)
        evict(paths)

    cold, tool, threads, warm, tool_warm = medians(repeat, [
        (lambda: ws.build_manifest(spec), cold_build),
        (sha256sum, lambda: evict(paths)),
        (file_digests, lambda: evict(paths)),
        (lambda: ws.build_manifest(spec), lambda: cache.unlink(missing_ok=True)),
        (sha256sum, None),
    ])
    print(f"4. large files: {files} files, {mib} MiB; evicted from the page cache before each cold run; "
          f"sha256sum run with xargs -P {cores}")
    report("cold build", cold, "sha256sum", tool, goal=1)
    print(f"    ({mib / cold:.0f} MiB/s against {mib / tool:.0f} MiB/s)")
    report("cold build", cold, "hashlib", threads)
    print(f"    (hashlib.file_digest on {cores} threads, {mib / threads:.0f} MiB/s)")
    report("warm pages", warm, "sha256sum", tool_warm)


# ---------------------------------------------------------------- slow file system --

def make_project_tree(root, n):
    """n modules of 200-6000 bytes in 24 packages two levels deep, each package with its
    __pycache__/ of compiled files, and a .git/ of 20 objects: what the default patterns prune."""
    rnd = random.Random(1)
    packages = [root / f"pkg{a}" / f"sub{b}" for a in range(6) for b in range(4)]
    for i in range(n):
        pkg = packages[i % len(packages)]
        (pkg / "__pycache__").mkdir(parents=True, exist_ok=True)
        (pkg / f"mod{i}.py").write_bytes(os.urandom(rnd.randint(200, 6000)))
        (pkg / "__pycache__" / f"mod{i}.cpython-311.pyc").write_bytes(b"x" * 100)
    (root / ".git" / "objects").mkdir(parents=True)
    for k in range(20):
        (root / ".git" / "objects" / f"o{k}").write_bytes(b"")


@contextlib.contextmanager
def slow_project(tmp, name, files, delay_ms):
    """The project tree of `files` modules at tmp/<name>-src, seen through the slow file system
    at tmp/<name>-mnt for the `with` block; None where no FUSE mount can be made (the reason
    printed)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from support.slowfs import SlowFs, can_mount

    why = can_mount()
    if why:
        print(f"    slow file system: skipped ({why})")
        yield None
        return
    src, mnt = tmp / f"{name}-src", tmp / f"{name}-mnt"
    make_project_tree(src, files)
    mnt.mkdir()
    with SlowFs(src, mnt, delay_ms=delay_ms):
        yield mnt


def drop_pages(paths):
    """The page cache's pages of `paths` dropped (files on the slow mount, read-only)."""
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def bench_slow(tmp, files, repeat, delay_ms):
    print("5. slow file system")
    with slow_project(tmp, "slow", files, delay_ms) as mnt:
        if mnt is None:
            return
        spec = ws.Workspace(root=mnt)
        cache = ws._hash_cache_path(mnt.resolve())
        rules = PlainRules.for_root(mnt)
        built = ws.build_manifest(spec)
        problem = agree(built, plain_script(mnt, rules), rules)
        assert problem is None, problem
        paths = [f.local_path for f in built.files]
        print(f"    {len(built.files)} files through a FUSE pass-through whose every lookup, "
              f"status query and open waits {delay_ms:g} ms and whose listings give no entry types; the mount's "
              f"pages dropped before each cold run")

        def evict():
            cache.unlink(missing_ok=True)
            drop_pages(paths)

        cold, warm, script = medians(repeat, [
            (lambda: ws.build_manifest(spec), evict),
            (lambda: ws.build_manifest(spec), None),  # the cold run before it filled the cache
            (lambda: plain_script(mnt, rules), None),
        ])
    report("warm build", warm, "cold build", cold, goal=0.2)
    report("cold build", cold, "plain script", script, faster=True)


# ---------------------------------------------------------------- against other builds

def against_child(kind, root):
    """Runs in a fresh interpreter of a contender: one walk or build of `root`, after a
    build of a tiny tree has loaded everything; prints its figures as JSON."""
    logging.getLogger("brivel.workspace").setLevel(logging.ERROR)
    root = Path(root)
    with tempfile.TemporaryDirectory(dir=root.parent) as tiny:
        Path(tiny, "f").write_bytes(b"x")
        ws.build_manifest(ws.Workspace(root=tiny))
    gc.collect()
    if kind == "walk-memory":
        walk = ws._walk_tree(root, base_rel="", ignore=list(ws.DEFAULT_IGNORE_PATTERNS), follow_symlinks=False,
                             cap_bytes=None, accumulated=[0])
        files, peak = extra_peak(lambda: sum(1 for _ in walk))
        print(json.dumps({"peak": peak, "files": files}))
        return
    spec = ws.Workspace(root=root)
    started = time.perf_counter()
    built = ws.build_manifest(spec)
    took = time.perf_counter() - started
    print(json.dumps({"seconds": took, "files": len(built.files)}))


def drop_page_cache():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3")


def can_drop_page_cache():
    return os.access("/proc/sys/vm/drop_caches", os.W_OK)


SYSCALLS = ("clone", "clone3", "futex")


def can_count_syscalls():
    if not shutil.which("perf"):
        return "no perf"
    done = subprocess.run(["perf", "stat", "-e", "syscalls:sys_enter_futex", "true"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"perf cannot count system calls: {done.stderr.strip()[-200:]}"


class Contender:
    def __init__(self, label, python, cache_root):
        self.label, self.python = label, python
        self.env = dict(os.environ, BRIVEL_CACHE_DIR=str(cache_root / label))

    def run(self, kind, root, before=None, counted=False):
        if before:
            before()
        cmd = [self.python, __file__, "--against-child", kind, str(root)]
        if counted:
            # The kernel's counts of the system calls, which slow nothing down (strace would
            # slow every call, and a walk that times its queries would see them wait).
            events = ",".join(f"syscalls:sys_enter_{call}" for call in SYSCALLS)
            cmd = ["perf", "stat", "-x", ",", "-e", events, "-o", "/dev/stderr", *cmd]
        done = subprocess.run(cmd, capture_output=True, text=True, env=self.env)
        if done.returncode:
            raise RuntimeError(f"{self.label}: {kind} of {root} failed: {done.stderr[-2000:]}")
        figures = json.loads(done.stdout.splitlines()[-1])
        if counted:
            figures["calls"] = {}
            for line in done.stderr.splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_") and fields[0].isdigit():
                    figures["calls"][fields[2].removeprefix("syscalls:sys_enter_")] = int(fields[0])
        return figures

    def drop_cache_file(self, root):
        path = Path(self.env["BRIVEL_CACHE_DIR"]) / "hashcache"
        shutil.rmtree(path, ignore_errors=True)


def rounds(contenders, repeat, cases):
    """{case label: {contender label: [figures of each round]}}: every case run once per
    contender in each round, the contenders' order rotated each round."""
    out = {label: {c.label: [] for c in contenders} for label, _ in cases}
    for r in range(repeat):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for label, run in cases:
            for c in order:
                out[label][c.label].append(run(c))
    return out


def loadavg():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def report_against(title, figures, key, unit, goal, first):
    """One line per contender: the median of `key`, and its ratio to each other contender's."""
    print(f"    {title}")
    med = {label: statistics.median(f[key] for f in runs) for label, runs in figures.items()}
    ours = med[first]
    for label, value in med.items():
        runs = ", ".join(f"{f[key] / unit[0]:.{unit[2]}f}" for f in figures[label])
        line = f"      {label:8} {value / unit[0]:9.{unit[2]}f} {unit[1]}  ({runs})"
        if label != first:
            ratio = ours / value
            tail = "" if goal is None else f" (goal <= {goal:g}x)  {'met' if ratio <= goal else 'MISSED'}"
            line += f"  {first}/{label} {ratio:.2f}x{tail}"
        print(line)


def make_one_dir(root, n):
    root.mkdir()
    for i in range(n):
        os.close(os.open(root / f"f{i:06d}", os.O_CREAT | os.O_WRONLY, 0o644))


def bench_against(tmp, args):
    cache_root = tmp / "against-cache"
    contenders = [Contender("branch", sys.executable, cache_root)]
    for item in args.against:
        label, _, python = item.partition("=")
        contenders.append(Contender(label, python, cache_root))
    cold_ok = can_drop_page_cache()
    print(f"6. against other builds: {', '.join(f'{c.label} ({c.python})' for c in contenders)}; "
          f"{args.against_repeat} rounds, medians; cold runs {'with' if cold_ok else 'SKIPPED: no'} page cache dropped")
    small, medium, one = tmp / "against-small", tmp / "against-medium", tmp / "against-one-dir"
    make_small_tree(small, args.against_small)
    make_small_tree(medium, args.against_medium)
    make_one_dir(one, args.one_dir)

    def cold(root):
        def run(c):
            return c.run("build", root, before=lambda: (c.drop_cache_file(root), drop_page_cache()))
        return run

    def warm(root):
        return lambda c: c.run("build", root)

    cases = [("memory", lambda c: c.run("walk-memory", one))]
    for label, root in ((f"{args.against_small}", small), (f"{args.against_medium}", medium)):
        if cold_ok:
            cases.append((f"{label} cold", cold(root)))
        cases.append((f"{label} warm", warm(root)))  # the cold run before it filled the cache
    if cold_ok:
        cases.append(("one-dir cold", cold(one)))
    print(f"    load average before: {loadavg()}")
    figures = rounds(contenders, args.against_repeat, cases)
    print(f"    load average after: {loadavg()}")
    first = contenders[0].label
    report_against(f"the walk's extra memory over {args.one_dir} empty files in one directory", figures["memory"],
                   "peak", (1048576, "MiB", 1), 1.25, first)
    for label, _ in cases[1:]:
        tree = (f"{args.one_dir} empty files in one directory" if label.startswith("one-dir")
                else f"synthetic tree of {label.split()[0]} files")
        report_against(f"{label.split()[-1]} build, {tree}", figures[label], "seconds", (1, "s", 3), 1.0, first)
    why = can_count_syscalls() if args.syscalls and cold_ok else None
    if why:
        print(f"    system calls not counted: {why}")
    elif args.syscalls and cold_ok:
        print("    cold build of the one directory, its system calls counted by perf stat (one run each):")
        for c in contenders:
            got = c.run("build", one, before=lambda: (c.drop_cache_file(one), drop_page_cache()), counted=True)
            threads = got["calls"].get("clone", 0) + got["calls"].get("clone3", 0)
            print(f"      {c.label:8} threads started {threads}, futex calls {got['calls'].get('futex', 0)}")
    shutil.rmtree(small)
    shutil.rmtree(medium)
    shutil.rmtree(one)
    if not args.skip_slow:
        bench_against_slow(tmp, args, contenders)


def bench_against_slow(tmp, args, contenders):
    with slow_project(tmp, "against-slow", args.slow_files, args.slow_delay) as mnt:
        if mnt is None:
            return
        src = mnt.with_name("against-slow-src")  # listed here, not through the slow mount
        paths = [mnt / p.relative_to(src) for p in src.rglob("*") if p.is_file()]

        def evict(c):
            c.drop_cache_file(mnt)
            drop_pages(paths)

        print(f"    load average before: {loadavg()}")
        figures = rounds(contenders, args.against_repeat, [
            ("cold", lambda c: c.run("build", mnt, before=lambda: evict(c))),
            ("warm", lambda c: c.run("build", mnt)),
        ])
        print(f"    load average after: {loadavg()}")
    print(f"    slow file system ({args.slow_files} files, every operation {args.slow_delay:g} ms): warm build "
          f"against cold build (goal <= 0.2x)")
    for c in contenders:
        cold = statistics.median(f["seconds"] for f in figures["cold"][c.label])
        warm = statistics.median(f["seconds"] for f in figures["warm"][c.label])
        print(f"      {c.label:8} cold {shown(cold):>10} warm {shown(warm):>10}  {warm / cold:.2f}x  "
              f"{'met' if warm / cold <= 0.2 else 'MISSED'}")


# ---------------------------------------------------------------- main --------------

def use_lane(lane):
    """lane "step": _walk_tree rebound to a wrapper of itself, which takes build_manifest off
    its native pass; "step-unshortened": also the step lane's native shortcuts off."""
    if lane in ("step", "step-unshortened"):
        walk = ws._walk_tree
        ws._walk_tree = lambda *a, **k: walk(*a, **k)
    if lane == "step-unshortened":
        for name in ("_stat_signature", "_hash_cache_hit", "_sha256_file"):
            setattr(ws, name, functools.partial(getattr(ws, name)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--small", type=int, default=20000, help="files in the synthetic tree")
    ap.add_argument("--repeat", type=int, default=5, help="runs per figure (the median counts)")
    ap.add_argument("--large-mib", type=int, default=1024)
    ap.add_argument("--large-files", type=int, default=4)
    ap.add_argument("--tree", action="append", default=[], help="another real tree to build (repeatable)")
    ap.add_argument("--skip-real", action="store_true", help="no default real trees (--tree ones still run)")
    ap.add_argument("--skip-large", action="store_true")
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--slow-files", type=int, default=391, help="files of the tree on the slow file system")
    ap.add_argument("--slow-delay", type=float, default=10, help="ms each operation of the slow file system waits")
    ap.add_argument("--skip-slow", action="store_true")
    ap.add_argument("--only-slow", action="store_true", help="the slow file system alone")
    ap.add_argument("--lane", choices=("native", "step", "step-unshortened"), default="native",
                    help="step: every step through the module namespace (no native pass); "
                         "step-unshortened: the same without its native shortcuts")
    ap.add_argument("--against", action="append", default=[], metavar="LABEL=PYTHON",
                    help="another build to compare with, by the interpreter of its venv (repeatable)")
    ap.add_argument("--only-against", action="store_true", help="section 6 alone")
    ap.add_argument("--against-repeat", type=int, default=3, help="rounds of section 6 (the median counts)")
    ap.add_argument("--against-small", type=int, default=20000)
    ap.add_argument("--against-medium", type=int, default=100000)
    ap.add_argument("--one-dir", type=int, default=200000, help="empty files in the one directory of section 6")
    ap.add_argument("--syscalls", action="store_true", help="section 6: threads and futex calls, counted by perf stat")
    ap.add_argument("--memory-child", nargs=4, help=argparse.SUPPRESS)
    ap.add_argument("--against-child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    logging.getLogger("brivel.workspace").setLevel(logging.ERROR)  # the large-workspace warning is expected
    if args.memory_child:
        use_lane(args.memory_child.pop())
        return memory_child(*args.memory_child)
    if args.against_child:
        return against_child(*args.against_child)

    use_lane(args.lane)
    cores = os.cpu_count() or 1
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"cores={cores} UPLOAD_HASH_WORKERS={ws.UPLOAD_HASH_WORKERS} python={sys.version.split()[0]} "
          f"load average={load} repeat={args.repeat} (medians) lane={args.lane}")
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="brivel-bench-", dir=os.environ.get("BENCH_DIR")) as tmp:
        tmp = Path(tmp).resolve()
        os.environ["BRIVEL_CACHE_DIR"] = str(tmp / "cache")  # never the user's own cache

        if args.against:
            bench_against(tmp, args)
        if args.only_against:
            pass
        elif not args.only_slow:
            small = tmp / "small"
            make_small_tree(small, args.small)
            bench_small(small, args.repeat)
            if not args.skip_memory:
                bench_memory(small, args.lane)
            shutil.rmtree(small)

            for tree in ([] if args.skip_real else real_trees()) + args.tree:
                bench_real(tree, args.repeat)

            if not args.skip_large:
                bench_large(tmp / "large", args.large_mib, args.large_files, args.repeat, cores)

        if not args.skip_slow and not args.only_against:
            bench_slow(tmp, args.slow_files, args.repeat, args.slow_delay)
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"done in {time.perf_counter() - started:.0f} s; load average={load}")


if __name__ == "__main__":
    main()
