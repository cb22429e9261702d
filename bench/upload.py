"""Upload throughput and memory of a large file: multipart and single PUT against curl and
against the plain script a user would write.

    python bench/upload.py [--mib 1024] [--part-mib 16] [--rounds 2] [--load N]
                           [--build NAME=PYTHONPATH ...]

One loopback sink, in its own process, serves the multipart job-API endpoints and takes
every PUT, discarding the body as fast as it can (recv_into a reused buffer, no hashing,
an ETag that the client cannot and need not verify). In the same run, the same file goes:

* ``curl -T`` to the sink (the plain tool a user would reach for: one PUT, C all the way);
* ``WorkspaceClient.upload_blob_multipart`` with ``--part-mib`` parts, without and with
  ``checksum_parts``;
* ``WorkspaceClient.upload_blob_single``: one streamed PUT;
* the plain ``requests`` script (a bench-only dependency): the same job-API calls (create,
  presign batches of 100 parts, complete), 16 threads, each reading its part, taking its MD5
  and PUTting it; with ``+sha256`` it first hashes a batch's parts on the same threads (16
  parts, one a thread, then batches of up to 1 GiB) and sends every part's SHA-256 in the
  presign request and the PUT's header, as ``checksum_parts`` does; ``+sha256 per part``
  has each thread hash its part, presign it alone and send it; and ``requests.put`` of the
  open file for the single PUT;
* raw ``os.sendfile`` PUTs on four connections: the sink's own ceiling;
* ``hashlib.md5`` over the file on one thread: the ETag check hashes every part with MD5,
  which bounds the multipart rate where CPUs are scarce.

Each client runs in a fresh process, so its peak resident memory above the start (VmHWM,
reset just before the upload, minus the RSS then) is its own; curl's is the VmHWM it reached,
read from /proc while it runs. Both are read per address space: ru_maxrss would also carry
this script's own peak, which a child started by vfork inherits at exec. Every figure is
reported next to curl's, measured against the same sink in the same run, with the CPU time
its process spent on the upload (all its threads; the sink's is not counted) and the time
from the call's start to the first PUT's arrival at the sink; the best of
``--rounds`` rounds is kept for every contender alike, and each library figure is also given
as its time over the plain script's (lower is better).

``--setup-in-clock`` times each client's set-up with its upload, in a fresh process: the
library's ``WorkspaceClient`` and its two pools, the script's sessions (the HTTP libraries are
imported before, as a script's imports are: requests loads its trust store at import, httpx
imports its transport, httpcore, when its first client is made).

``--build NAME=PYTHONPATH`` (repeatable) runs the library's contenders once per build, in turns
within each round, so that two builds are compared in one run; without it the brivel that
this interpreter imports is used. ``--load N`` keeps N busy processes running for the whole
run, on the CPUs this one may use: start the bench under ``taskset -c`` to measure a loaded
machine of a few cores.
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

from peak_memory import status_kib

MIB = 1 << 20


# ----------------------------------------------------------------------------- the sink


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    stats = {"bytes": 0, "inflight": 0, "peak_inflight": 0, "first": None, "last": None}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def reply(self, status=200, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        view = memoryview(bytearray(4 * MIB))
        with self.lock:
            st = self.stats
            st["inflight"] += 1
            st["peak_inflight"] = max(st["peak_inflight"], st["inflight"])
            st["first"] = st["first"] or time.perf_counter()
        got = 0
        while left:
            n = self.rfile.readinto(view[:min(left, len(view))])
            if not n:
                break
            left -= n
            got += n
        with self.lock:
            st["bytes"] += got
            st["inflight"] -= 1
            st["last"] = time.perf_counter()
        self.reply(headers=[("ETag", '"sink-%d"' % got)])

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"null")
        path = self.path
        if path == "/stats":
            with self.lock:
                out = dict(self.stats)
                self.stats.update(bytes=0, peak_inflight=0, first=None, last=None)
            return self.reply(body=json.dumps(out).encode())
        if path.endswith("/create"):
            return self.reply(body=b'{"upload_id": "bench"}')
        if path.endswith("/presign"):
            base = "http://%s:%d" % self.server.server_address[:2]
            urls = {str(pn): f"{base}/store/part/{pn}" for pn in body["part_numbers"]}
            return self.reply(body=json.dumps({"urls": urls}).encode())
        if path.endswith("/complete"):
            return self.reply(body=b"{}")
        return self.reply(204)


def serve(port_file: str) -> None:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    server.daemon_threads = True
    server.request_queue_size = 256
    with open(port_file, "w") as f:
        f.write(str(server.server_port))
    server.serve_forever()


def sink_stats(base: str) -> dict:
    import httpx
    return httpx.post(base + "/stats", content=b"{}").json()


# ---------------------------------------------------------------------- the contenders


CHILD = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import json, time
from pathlib import Path
from peak_memory import reset_peak, status_kib
cfg = json.loads(sys.argv[1])
import brivel.workspace as ws
import brivel._flowtune as ft
import httpcore  # the HTTP library's transport, which httpx imports at its first client: an import, as the script's are
depth = [0]
class Tracked(ft.DepthController):  # records the deepest target the engine was given
    def target(self):
        t = super().target()
        depth[0] = max(depth[0], t)
        return t
ft.DepthController = Tracked
s0 = time.perf_counter()
client = ws.WorkspaceClient(cfg["base"], "k", timeout=600)
client._transfer_http_client(); client._api_http_client()
setup = time.perf_counter() - s0
reset_peak()
start = status_kib("VmRSS") * 1024
t0, cpu0 = time.perf_counter(), time.process_time()
if cfg["mode"].startswith("multipart"):
    root = "/v1/jobs/bench/workspace/multipart"
    eps = {k: f"{root}/{v}" for k, v in (("create_endpoint", "create"), ("presign_parts_endpoint", "presign"),
                                         ("complete_endpoint", "complete"), ("abort_endpoint", "abort"))}
    client.upload_blob_multipart(cfg["sha"], Path(cfg["path"]), cfg["size"], cfg["part"], eps,
                                 checksum_parts=cfg["checksum"])
else:
    client.upload_blob_single(cfg["base"] + "/store/blob", cfg["path"])
secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
peak = status_kib("VmHWM") * 1024
clock = s0 if cfg["setup_in_clock"] else t0
print(json.dumps({"secs": secs + (setup if cfg["setup_in_clock"] else 0), "cpu": cpu, "setup": setup,
                  "peak_above_start": peak - start, "depth": depth[0], "t0": clock}))
"""


SCRIPT = f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n" + r"""
import base64, hashlib, json, time
from concurrent.futures import ThreadPoolExecutor
import requests
from requests.adapters import HTTPAdapter
from peak_memory import reset_peak, status_kib
cfg = json.loads(sys.argv[1])
base, path, size, part, sha = cfg["base"], cfg["path"], cfg["size"], cfg["part"], cfg["sha"]
THREADS = 16
s0 = time.perf_counter()
api = requests.Session()
api.headers["Authorization"] = "Bearer k"
store = requests.Session()  # shared by the threads, one kept-alive connection each
store.mount("http://", HTTPAdapter(pool_connections=1, pool_maxsize=THREADS))
setup = time.perf_counter() - s0
root = base + "/v1/jobs/bench/workspace/multipart"


def read(pn):
    offset = (pn - 1) * part
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(min(part, size - offset))


def sha256_b64(pn):
    return base64.b64encode(hashlib.sha256(read(pn)).digest()).decode()


def put(pn, url, checksum):
    data = read(pn)
    md5 = hashlib.md5(data).hexdigest()
    r = store.put(url, data=data, headers={"x-amz-checksum-sha256": checksum} if checksum else {}, timeout=600)
    r.raise_for_status()
    etag = r.headers.get("ETag", "").strip('"')
    if len(etag) == 32 and etag.lower() != md5:
        raise RuntimeError(f"part {pn}: ETag {etag} != md5 {md5}")
    return {"PartNumber": pn, "ETag": etag, **({"ChecksumSHA256": checksum} if checksum else {})}


def batches(n, checksum):  # presign batches: with checksums, first one part per thread
    per = max(1, min(100, (1 << 30) // part)) if checksum else 100
    first = max(1, min(max(8, THREADS), per)) if checksum else per
    numbers, out = list(range(1, n + 1)), []
    while numbers:
        take = first if not out else per
        out.append(numbers[:take])
        numbers = numbers[take:]
    return out


reset_peak()
start = status_kib("VmRSS") * 1024
t0, cpu0 = time.perf_counter(), time.process_time()
if cfg["mode"] == "script single":
    with open(path, "rb") as f:
        store.put(base + "/store/script", data=f, timeout=600).raise_for_status()
elif cfg["mode"] == "script +sha256 per part":
    upload_id = api.post(root + "/create", json={"sha": sha}).json()["upload_id"]

    def one(pn):  # each thread hashes its part, presigns it alone and sends it
        checksum = sha256_b64(pn)
        body = {"sha": sha, "upload_id": upload_id, "part_numbers": [pn], "checksums": {str(pn): checksum}}
        return put(pn, api.post(root + "/presign", json=body).json()["urls"][str(pn)], checksum)
    with ThreadPoolExecutor(THREADS) as ex:
        parts = list(ex.map(one, range(1, max(1, -(-size // part)) + 1)))
    api.post(root + "/complete", json={"sha": sha, "upload_id": upload_id, "parts": parts}).raise_for_status()
else:
    checksum = cfg["mode"] == "script +sha256"
    upload_id = api.post(root + "/create", json={"sha": sha}).json()["upload_id"]
    with ThreadPoolExecutor(THREADS) as ex:
        futures = []
        for batch in batches(max(1, -(-size // part)), checksum):
            body = {"sha": sha, "upload_id": upload_id, "part_numbers": batch}
            checksums = dict(zip(batch, ex.map(sha256_b64, batch))) if checksum else {}
            if checksums:
                body["checksums"] = {str(pn): ck for pn, ck in checksums.items()}
            urls = api.post(root + "/presign", json=body).json()["urls"]
            futures += [ex.submit(put, pn, urls[str(pn)], checksums.get(pn)) for pn in batch]
        parts = [f.result() for f in futures]
    api.post(root + "/complete", json={"sha": sha, "upload_id": upload_id, "parts": parts}).raise_for_status()
secs, cpu = time.perf_counter() - t0, time.process_time() - cpu0
peak = status_kib("VmHWM") * 1024
clock = s0 if cfg["setup_in_clock"] else t0
print(json.dumps({"secs": secs + (setup if cfg["setup_in_clock"] else 0), "cpu": cpu, "setup": setup,
                  "peak_above_start": peak - start, "t0": clock}))
"""


def run_child(mode: str, base: str, path: str, size: int, part: int, sha: str, cache: str,
              pythonpath: str | None = None, setup_in_clock: bool = False) -> dict:
    cfg = json.dumps({"mode": mode, "base": base, "path": path, "size": size, "part": part, "sha": sha,
                      "checksum": mode.endswith("checksum_parts"), "setup_in_clock": setup_in_clock})
    env = {**os.environ, "BRIVEL_CACHE_DIR": cache}
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    code = SCRIPT if mode.startswith("script") else CHILD
    out = subprocess.run([sys.executable, "-c", code, cfg], env=env, capture_output=True, text=True,
                         timeout=900)
    if out.returncode:
        raise SystemExit(f"{mode} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def start_load(n: int) -> list[subprocess.Popen]:
    """`n` processes that keep a CPU busy each, on the CPUs this process may use."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def watch_peak(pid: int, peak: list[int], done: threading.Event) -> None:
    """Keeps in peak[0] the largest VmHWM of process `pid` seen until it has exited."""
    while not done.wait(0.01):
        try:
            peak[0] = max(peak[0], status_kib("VmHWM", pid) * 1024)
        except (OSError, RuntimeError):  # gone, or a zombie with no memory left to show
            return


def run_curl(base: str, path: str) -> dict:
    peak, done = [0], threading.Event()
    t0 = time.perf_counter()
    proc = subprocess.Popen(["curl", "-sS", "-T", path, base + "/store/curl", "-o", os.devnull])
    watcher = threading.Thread(target=watch_peak, args=(proc.pid, peak, done))
    watcher.start()
    _, status, _ = os.wait4(proc.pid, 0)
    secs = time.perf_counter() - t0
    done.set()
    watcher.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode:
        raise SystemExit(f"curl failed with {proc.returncode}")
    return {"secs": secs, "peak_rss": peak[0]}


def run_sendfile(base: str, path: str, size: int, conns: int = 4) -> dict:
    """The sink's ceiling: the file's pages handed to the kernel on `conns` connections."""
    host, port = base.split("//")[1].split(":")
    share = size // conns

    def one(i):
        length = share if i < conns - 1 else size - share * (conns - 1)
        with socket.create_connection((host, int(port))) as s, open(path, "rb") as f:
            s.sendall(f"PUT /store/raw{i} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n".encode())
            sent = 0
            while sent < length:
                sent += os.sendfile(s.fileno(), f.fileno(), i * share + sent, length - sent)
            s.recv(4096)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(conns)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"secs": time.perf_counter() - t0}


def run_md5(path: str) -> float:
    import hashlib
    t0 = time.perf_counter()
    h = hashlib.md5()
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            h.update(chunk)
    return time.perf_counter() - t0


# ---------------------------------------------------------------------------------- main


# The library's contenders, and the plain script each is measured against.
LIBRARY = {"multipart": "script", "multipart checksum_parts": "script +sha256", "single PUT": "script single"}
# The other script a user may write for part checksums: no batches, each thread hashes its
# part, presigns it alone and sends it, so the first part leaves after one part's hash.
PER_PART = "script +sha256 per part"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--part-mib", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--load", type=int, default=0, help="busy processes running meanwhile")
    ap.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH",
                    help="a build of brivel to measure (repeatable); default: the one imported here")
    ap.add_argument("--setup-in-clock", action="store_true",
                    help="time each client's set-up too (the library's client and its two pools, the "
                         "script's sessions), in a fresh process: the whole job of a one-shot upload")
    ap.add_argument("--serve", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        return serve(args.serve)
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("", None)]

    load = start_load(args.load)
    with tempfile.TemporaryDirectory() as tmp:
        port_file = os.path.join(tmp, "port")
        sink = subprocess.Popen([sys.executable, __file__, "--serve", port_file])
        try:
            deadline = time.monotonic() + 30
            while not (os.path.exists(port_file) and open(port_file).read()):
                if time.monotonic() > deadline:
                    raise SystemExit("sink did not start")
                time.sleep(0.05)
            base = "http://127.0.0.1:" + open(port_file).read()
            path = os.path.join(tmp, "big.bin")
            size = args.mib * MIB
            with open(path, "wb") as f:
                for _ in range(args.mib):
                    f.write(os.urandom(MIB))
            import hashlib
            h = hashlib.sha256()  # also warms the page cache
            with open(path, "rb") as f:
                while chunk := f.read(16 * MIB):
                    h.update(chunk)
            sha = h.hexdigest()
            cache = os.path.join(tmp, "cache")
            part = args.part_mib * MIB

            best: dict[str, dict] = {}
            sink_seen: dict[str, dict] = {}

            def keep(name, result):
                stats = sink_stats(base)
                assert stats["bytes"] == size, (name, stats["bytes"], size)
                if "t0" in result:  # both clocks are the system's monotonic one
                    result["first_put"] = stats["first"] - result["t0"]
                if name not in best or result["secs"] < best[name]["secs"]:
                    best[name] = result
                    sink_seen[name] = stats

            for _ in range(args.rounds):
                keep("curl -T", run_curl(base, path))
                for mode, script in LIBRARY.items():
                    for build, pythonpath in builds:
                        name = f"{mode} [{build}]" if build else mode
                        keep(name, run_child(mode, base, path, size, part, sha, cache, pythonpath,
                                             args.setup_in_clock))
                    keep(script, run_child(script, base, path, size, part, sha, cache, None, args.setup_in_clock))
                    if script == "script +sha256":
                        keep(PER_PART, run_child(PER_PART, base, path, size, part, sha, cache, None,
                                                 args.setup_in_clock))
                keep("sink ceiling (sendfile x4)", run_sendfile(base, path, size))
                md5_secs = run_md5(path)
                if "md5" not in best or md5_secs < best["md5"]:
                    best["md5"] = md5_secs
        finally:
            sink.kill()
            sink.wait()
            for p in load:
                p.kill()
                p.wait()

    mb = size / 1e6
    curl = mb / best["curl -T"]["secs"]
    cpus = len(os.sched_getaffinity(0))
    print(f"file {args.mib} MiB, parts {args.part_mib} MiB, best of {args.rounds} rounds, "
          f"{cpus} CPUs shared by client and sink, {args.load} busy processes beside them, "
          f"client set-up {'inside' if args.setup_in_clock else 'outside'} the clock")
    print(f"{'contender':38s} {'MB/s':>7s} {'vs curl':>8s} {'x script':>9s} {'CPU s':>6s} "
          f"{'peak RSS above start':>22s} {'sink: PUTs at once':>19s} {'first PUT ms':>13s}")
    md5_secs = best.pop("md5")
    for name, result in best.items():
        rate = mb / result["secs"]
        if "peak_above_start" in result:
            mem = f"{result['peak_above_start'] / MIB:9.0f} MiB"
        elif "peak_rss" in result:
            mem = f"{result['peak_rss'] / MIB:9.0f} MiB (whole)"
        else:
            mem = "-"
        script = LIBRARY.get(name.split(" [")[0])
        vs_script = f"{result['secs'] / best[script]['secs']:8.2f}x" if script else "-"
        cpu = f"{result['cpu']:6.2f}" if "cpu" in result else "-"
        first = f"{result['first_put'] * 1e3:13.0f}" if "first_put" in result else f"{'-':>13s}"
        print(f"{name:38s} {rate:7.0f} {rate / curl:7.2f}x {vs_script:>9s} {cpu:>6s} {mem:>22s} "
              f"{sink_seen[name]['peak_inflight']:>19d} {first}")
    print(f"{'md5 of the file, one thread':38s} {mb / md5_secs:7.0f} {mb / md5_secs / curl:7.2f}x")
    for name, result in best.items():
        if "setup" in result:
            print(f"set-up of {name}: {result['setup'] * 1000:.1f} ms (a fresh process: the client or sessions, "
                  f"and for the library both pools)")
    for build, _ in builds:
        ck = best[f"multipart checksum_parts [{build}]" if build else "multipart checksum_parts"]
        print(f"multipart checksum_parts{' [' + build + ']' if build else ''}: "
              f"{ck['secs'] / best[PER_PART]['secs']:.2f}x the {PER_PART} script")
    for build, _ in builds:
        mp = best[f"multipart [{build}]" if build else "multipart"]
        depth = mp["depth"]
        bound = depth * part + 64 * MIB
        print(f"multipart{' [' + build + ']' if build else ''}: adaptive depth peaked at {depth} parts; "
              f"bound (depth x part + 64 MiB) {bound / MIB:.0f} MiB, measured {mp['peak_above_start'] / MIB:.0f} "
              f"MiB above start")


if __name__ == "__main__":
    main()
