"""Small-file uploads: upload_workspace against the plain httpx script a user would write.

    python bench/small_files.py [--files 6000] [--min-bytes 200] [--max-bytes 12288]
                                [--delays-ms 0,30] [--runs 3] [--fanout 64]
                                [--fuse-delay-ms MS] [--build NAME=PYTHONPATH ...] [--load N]

Most of a project tree is small files, so most uploads take the small-file tier. The service
double from tests/support runs in a process of its own (so it never competes with the client
for the interpreter lock) and plans every blob of a tree of --files files of random sizes
and distinct random contents into that tier, with a presign endpoint. Each regime holds the
double's blob PUTs for the given time before it answers (0: bare loopback; 30 ms: about a
real object store's round trip), through the double's own delay injection.

The contenders, each run in a fresh child process:

* brivel: `build_manifest`, then `upload_workspace` on a `WorkspaceClient`;
* the plain script: hash every file with hashlib, post the manifest, presign the planned
  blobs in batches of 256 through the plan's presign endpoint, PUT each blob (its body read
  whole, with Content-Length and x-amz-checksum-sha256) from a ThreadPoolExecutor of the same
  fan-out over one httpx.Client with the connection limits of the client's object-store
  pool, API calls over a second httpx.Client with those of its job-API pool, then complete.
  It comes twice: waiting for its futures with as_completed ("plain script"), and in
  submission order ("plain, in order"), the leanest wait a user writes (as_completed's own
  bookkeeping costs it about a tenth of its time here).

--fuse-delay-ms MS serves the tree through a read-only passthrough FUSE file system
(tests/support/slowfs.py, in a process of its own) whose every lookup, stat and open waits
MS milliseconds once the clock starts, as on a network or user-space file system with its
caches off; there each child also runs a thread that ticks every 5 ms, and the longest gap
between its ticks is shown: the longest the interpreter lock was held away from it
(`--files 200 --delays-ms 0 --fuse-delay-ms 10` measures that case in a minute or so).

What is timed is the same for both: from the manifest post to the completion (manifest,
presigns, PUTs, complete). Hashing and walking the tree, imports and the creation of the
HTTP clients come before the clock in both children: hashing has its own benchmark
(bench/manifest.py), and the native hashing would otherwise hide part of the upload's cost.
Wall time is the child's own clock over that span; CPU time is the user + system time of
the child's whole process (every thread) over the same span (getrusage deltas), as are the
context switches per blob shown beside them: with dozens of workers on one interpreter lock,
every hand-off of the lock costs one or more.

--build NAME=PYTHONPATH (repeatable) runs the library once per build, in turns within each
round, so that builds are compared in one run; without it the brivel that this interpreter
imports is used. --load N keeps N busy processes running for the whole run, on the CPUs this
one may use: start the bench under `taskset -c` to measure a loaded machine of few cores.

--only runs one contender; --wrap puts a command in front of each client child (a profiler:
--wrap "py-spy record --gil -f raw -o out.txt --").

The contenders are taken in turns, the first of each round alternating; each figure is
the median of --runs rounds, and the ratios are brivel's medians over the plain script's
(goal at most 1.05 for wall and CPU in both regimes). On a machine shared with other work
the load drifts from round to round, and both contenders of a round see about the same:
the median of each round's own ratio, printed below, is the steadier figure then; ratios are
given against both plain scripts. After
every run the double must hold every planned blob, stored under the right hash, so that
both contenders did the same work.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))


# ------------------------------------------------------------------------------ the double


def serve() -> None:
    """Child mode: the double on 127.0.0.1, driven by lines on stdin.

    `reset MS`: clears the double and holds every later blob PUT MS milliseconds; replies
    `ok`. `stats`: replies with the blobs stored, the corrupt ones and the blob PUTs seen."""
    from support.cloud import FakeCloud

    cloud = FakeCloud().start()
    print(json.dumps({"base": cloud.base, "key": cloud.api_key}), flush=True)
    for line in sys.stdin:
        cmd, *rest = line.split()
        if cmd == "reset":
            cloud.reset()
            ms = float(rest[0])
            if ms > 0:
                cloud.inject("blob_put", times=None, delay=ms / 1000, effect=True)
            print("ok", flush=True)
        elif cmd == "stats":
            print(json.dumps({"objects": len(cloud.objects), "corrupt": len(cloud.corrupt),
                              "puts": cloud.count("blob_put"), "problems": cloud.problems()}),
                  flush=True)
    cloud.stop()


class Double:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.base, self.key = info["base"], info["key"]

    def ask(self, line: str) -> str:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(30)


# ------------------------------------------------------------------------- the contenders


# The span both children time: CPU and context switches of the whole process, and on the slow
# file system its waits switched on and a ticking thread's longest gap.
CLOCK = r"""
import resource, sys, time

def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw

ticker = None
if cfg.get("delay_file"):
    sys.path.insert(0, cfg["tests"])
    from support.slowfs import Ticker
    ticker = Ticker()

def start_clock():
    if ticker:
        with open(cfg["delay_file"], "w") as f:
            f.write(str(cfg["fuse_delay_ms"]))
        ticker.__enter__()
    return cpu(), time.perf_counter()

def stop_clock(start, files):
    (c0, s0), t0 = start
    (c1, s1), wall = cpu(), time.perf_counter() - t0
    if ticker:
        ticker.__exit__()
        with open(cfg["delay_file"], "w") as f:
            f.write("0")
    print(json.dumps({"wall": wall, "cpu": c1 - c0, "switches": s1 - s0, "files": files,
                      "stall": ticker.max_gap if ticker else 0.0}))
"""

BRIVEL = r"""
import json, sys
cfg = json.loads(sys.argv[1])
exec(cfg["clock"])
import brivel.workspace as ws
built = ws.build_manifest(ws.Workspace(root=cfg["root"]))
client = ws.WorkspaceClient(cfg["base"], cfg["key"], timeout=120)
client._transfer_http_client(); client._api_http_client()

start = start_clock()
ws.upload_workspace(cfg["job"], built, client)
stop_clock(start, len(built.files))
client.close()
"""

PLAIN = r"""
import base64, hashlib, json, os, sys
from concurrent.futures import ThreadPoolExecutor, as_completed
import httpx
cfg = json.loads(sys.argv[1])
exec(cfg["clock"])
root = cfg["root"]
files = []
for dirpath, dirnames, filenames in os.walk(root):
    dirnames.sort()
    for name in sorted(filenames):
        path = os.path.join(dirpath, name)
        with open(path, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        st = os.stat(path)
        files.append({"relpath": os.path.relpath(path, root), "sha256": sha, "size": st.st_size,
                      "mode": st.st_mode & 0o777, "path": path})
manifest = {"workspace_root": root,
            "files": [{**{k: f[k] for k in ("relpath", "sha256", "size", "mode")}, "to": None} for f in files],
            "outputs": [], "auto_outputs": True, "ignore": [],
            "total_size_bytes": sum(f["size"] for f in files)}
n = cfg["connections"]
store = httpx.Client(timeout=120, limits=httpx.Limits(max_connections=n, max_keepalive_connections=n,
                                                      keepalive_expiry=30.0))
api = httpx.Client(timeout=120, limits=httpx.Limits(max_connections=16, max_keepalive_connections=8,
                                                    keepalive_expiry=4.0),
                   transport=httpx.HTTPTransport(retries=2))
auth = {"Authorization": "Bearer " + cfg["key"]}
jobs = cfg["base"] + "/v1/jobs/" + cfg["job"]

def put(url, f):
    with open(f["path"], "rb") as fh:
        body = fh.read()
    headers = {"x-amz-checksum-sha256": base64.b64encode(bytes.fromhex(f["sha256"])).decode(),
               "Content-Length": str(len(body))}
    store.put(url, content=body, headers=headers).raise_for_status()

start = start_clock()
plan = api.post(jobs + "/workspace/manifest", json=manifest, headers=auth).raise_for_status().json()
skip = set(plan.get("skip") or ())
unique = {}
for f in files:
    unique.setdefault(f["sha256"], f)
pending = [f for sha, f in unique.items() if sha in plan["put_urls"] and sha not in skip]
pending.sort(key=lambda f: f["size"], reverse=True)
endpoint = cfg["base"] + plan["multipart"]["presign_endpoint"]
with ThreadPoolExecutor(min(cfg["fanout"], len(pending))) as ex:
    futures = []
    for i in range(0, len(pending), 256):
        batch = pending[i:i + 256]
        res = api.post(endpoint, json={"shas": [f["sha256"] for f in batch]}, headers=auth)
        urls = res.raise_for_status().json().get("urls") or {}
        futures += [ex.submit(put, urls[f["sha256"]], f) for f in batch if urls.get(f["sha256"])]
    for fut in as_completed(futures):
        fut.result()
api.post(jobs + "/workspace/uploads/complete", headers=auth).raise_for_status()
stop_clock(start, len(files))
"""

# The same script waiting for each future in turn, as they were submitted.
PLAIN_IN_ORDER = PLAIN.replace("as_completed(futures)", "futures")

CONTENDERS = {"brivel": BRIVEL, "plain script": PLAIN, "plain, in order": PLAIN_IN_ORDER}
BASELINES = ("plain script", "plain, in order")


def run_child(name: str, cfg: dict, env: dict, wrap: list[str]) -> dict:
    script = CONTENDERS[name.split(" [")[0]]
    out = subprocess.run([*wrap, sys.executable, "-c", script, json.dumps({**cfg, "clock": CLOCK})], env=env,
                         capture_output=True, text=True, timeout=1800)
    if out.returncode:
        raise SystemExit(f"{name} failed:\n{out.stderr[-4000:]}")
    return json.loads([line for line in out.stdout.splitlines() if line.startswith("{")][-1])


# ------------------------------------------------------------------------------- the tree


def make_tree(root: Path, files: int, lo: int, hi: int, seed: int = 31) -> int:
    rng = random.Random(seed)
    total = 0
    for i in range(files):
        d = root / f"pkg{i // 100:03d}"
        if i % 100 == 0:
            d.mkdir(parents=True)
        size = rng.randint(lo, hi)
        (d / f"mod{i % 100:02d}.py").write_bytes(rng.randbytes(size))
        total += size
    return total


# ----------------------------------------------------------------------------------- main


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=6000)
    ap.add_argument("--min-bytes", type=int, default=200)
    ap.add_argument("--max-bytes", type=int, default=12 * 1024)
    ap.add_argument("--delays-ms", default="0,30", help="blob PUT hold of each regime, comma-separated")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--fanout", type=int, default=64)
    ap.add_argument("--fuse-delay-ms", type=float, default=None,
                    help="serve the tree through a FUSE passthrough whose lookups, stats and opens wait this long")
    ap.add_argument("--only", choices=sorted(CONTENDERS), help="run one contender (no ratios)")
    ap.add_argument("--wrap", default="", help="command prefix for the client child (a profiler)")
    ap.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH",
                    help="a build of brivel to measure (repeatable); default: the one imported here")
    ap.add_argument("--load", type=int, default=0, help="busy processes running meanwhile")
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        return serve()
    builds = dict(b.split("=", 1) for b in args.build)
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
    try:
        measure(args, builds)
    finally:
        for p in load:
            p.kill()
            p.wait()


def measure(args: argparse.Namespace, builds: dict[str, str]) -> None:

    with tempfile.TemporaryDirectory(prefix="brivel-bench-") as tmp, contextlib.ExitStack() as stack:
        tree = Path(tmp) / "tree"
        total = make_tree(tree, args.files, args.min_bytes, args.max_bytes)
        root, slow = tree, None
        if args.fuse_delay_ms is not None:
            from support.slowfs import SlowFs, can_mount

            if why := can_mount():
                raise SystemExit(f"--fuse-delay-ms: {why}")
            root = Path(tmp) / "mnt"
            root.mkdir()
            slow = stack.enter_context(SlowFs(tree, root, delay_ms=0))
        env = {**os.environ, "BRIVEL_CACHE_DIR": str(Path(tmp) / "cache"), "PORTVEL_HASH_CACHE": "0",
               "PORTVEL_UPLOAD_SMALL_FANOUT": str(args.fanout)}
        # Builds the module first, outside every timing; the plain script gets the same
        # object-store connection limit as the client's pool.
        envs = {f"brivel [{b}]": {**env, "PYTHONPATH": path} for b, path in builds.items()} or {"brivel": env}
        connections = json.loads(subprocess.run(
            [sys.executable, "-c", "import brivel.workspace as ws; print(ws._TRANSFER_POOL_CONNECTIONS)"],
            env=next(iter(envs.values())), capture_output=True, text=True, check=True).stdout)
        names = [args.only] if args.only else list(CONTENDERS)
        names = [m for n in names for m in (envs if n == "brivel" else [n])]
        double = Double()
        results: dict[float, dict[str, list[dict]]] = {}
        try:
            for ms in (float(x) for x in args.delays_ms.split(",")):
                results[ms] = {name: [] for name in names}
                for r in range(args.runs):
                    # Each contender goes first in turn.
                    order = names[r % len(names):] + names[:r % len(names)]
                    for name in order:
                        assert double.ask(f"reset {ms}") == "ok"
                        cfg = {"base": double.base, "key": double.key, "root": str(root),
                               "job": f"bench-{r}", "fanout": args.fanout, "connections": connections}
                        if slow:
                            cfg.update(delay_file=slow.delay_file, fuse_delay_ms=args.fuse_delay_ms, tests=str(ROOT / "tests"))
                        res = run_child(name, cfg, envs.get(name, env), args.wrap.split())
                        stats = json.loads(double.ask("stats"))
                        if (res["files"], stats["objects"], stats["corrupt"], stats["problems"]) != (
                                args.files, args.files, 0, []):
                            raise SystemExit(f"{name}: did not store every blob: {res} {stats}")
                        results[ms][name].append(res)
        finally:
            double.close()

    where = f", through FUSE with {args.fuse_delay_ms:g} ms lookups/stats/opens" if slow else ""
    print(f"{args.files} files of {args.min_bytes}-{args.max_bytes} B ({total / 1e6:.1f} MB){where}, fan-out "
          f"{args.fanout}, {connections} store connections, medians of {args.runs}, "
          f"{len(os.sched_getaffinity(0))} CPUs shared by client and double, {args.load} busy processes beside them "
          f"(load average at the end {os.getloadavg()[0]:.1f})")
    for ms, by_name in results.items():
        print(f"\nblob PUT held {ms:g} ms")
        stall = f" {'max stall ms':>12s}" if slow else ""
        print(f"  {'contender':20s} {'wall s':>8s} {'CPU s':>8s} {'switches/blob':>14s}{stall}   runs (wall/CPU)")
        med = {}
        for name, runs in by_name.items():
            med[name] = (statistics.median(x["wall"] for x in runs), statistics.median(x["cpu"] for x in runs))
            switches = statistics.median(x["switches"] for x in runs) / args.files
            stall = f" {1000 * max(x['stall'] for x in runs):12.0f}" if slow else ""
            each = "  ".join(f"{x['wall']:.2f}/{x['cpu']:.2f}" for x in runs)
            print(f"  {name:20s} {med[name][0]:8.2f} {med[name][1]:8.2f} {switches:14.1f}{stall}   {each}")
        goal = 1.2 if slow else 1.05
        for lib in (n for n in med if n.startswith("brivel")):
            for base in BASELINES:
                if base not in med:
                    continue
                (bw, bc), (pw, pc) = med[lib], med[base]
                pairs = list(zip(by_name[lib], by_name[base]))
                wall = statistics.median(b["wall"] / p["wall"] for b, p in pairs)
                cpu = statistics.median(b["cpu"] / p["cpu"] for b, p in pairs)
                print(f"  {lib} / {base + ':':16s} wall {bw / pw:.2f}x, CPU {bc / pc:.2f}x (goal <= {goal:g}x); "
                      f"rounds' own ratios: wall {wall:.2f}x, CPU {cpu:.2f}x")


if __name__ == "__main__":
    main()
