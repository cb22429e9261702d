"""Offloading one large bytes argument through the service double on loopback.

    python bench/offload.py [--mib 256] [--repeat 2]
    python bench/offload.py --small 40 [--kib 256] [--repeat 2] [--build NAME=PYTHONPATH ...]

Each case runs in a fresh interpreter so that its peak resident memory is its own; the
double runs in another process, so the bytes it stores are not counted. Reported per case:
the best time of `--repeat` runs against the same run's baseline (cloudpickle.dumps +
hashlib.sha256 + one plain httpx.put of the same bytes to a presigned URL of the double;
"chunked" is the same with the body handed to httpx in 1 MiB slices, the best plain httpx does),
and the peak resident memory above the payload while the case ran.

With --small, many small offloads instead, each run a whole job in a fresh interpreter (the
offloader made inside the clock) against the plain script that makes the same three requests
per argument through one httpx.Client made inside the clock, and against the same requests
made as the library makes them (httpx.post and httpx.put, a connection each, with one shared
TLS context), in turns, per build given.
"""

import argparse
import json
import os
import subprocess
import sys
import time

from peak_memory import reset_peak, status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
MIB = 1 << 20


def worker(mode, base, mib):
    import cloudpickle
    import hashlib
    import httpx

    import brivel.spillbox as sb

    payload = os.urandom(mib * MIB)
    timings = {}
    if mode in ("baseline", "chunked"):
        put_url = httpx.post(f"{base}/v1/data/upload-init", headers={"Authorization": "Bearer test-key"}).json()["put_url"]
        reset_peak()
        before = status_kib("VmRSS")
        t0 = time.perf_counter()
        serialized = cloudpickle.dumps(payload)
        t1 = time.perf_counter()
        hashlib.sha256(serialized).hexdigest()
        t2 = time.perf_counter()
        body = serialized
        if mode == "chunked":  # the best plain httpx does: 1 MiB slices, no re-slicing of the rest
            view = memoryview(serialized)
            body = (view[i:i + MIB] for i in range(0, len(view), MIB))
        httpx.put(put_url, content=body, headers={"Content-Length": str(len(serialized))},
                  timeout=600).raise_for_status()
        t3 = time.perf_counter()
        timings = {"dumps": t1 - t0, "sha256": t2 - t1, "put": t3 - t2}
        secs = t3 - t0
    else:
        if mode == "direct":
            sb._DATA_MULTIPART_THRESHOLD = 1 << 62
        off = sb.DataOffloader(base, "test-key")
        reset_peak()
        before = status_kib("VmRSS")
        t0 = time.perf_counter()
        _, args, _, keys = off.offload_large_args(len, (payload,), {})
        secs = time.perf_counter() - t0
        assert keys and args == (None,), "not offloaded"
    extra = (status_kib("VmHWM") - before) / 1024
    print(json.dumps({"secs": secs, "extra_mib": extra, **timings}))


def small_worker(mode, base, count, kib):
    """`count` offloads of distinct `kib` KiB arguments on the direct road, the whole job timed:
    the offloader's construction, or the script's one httpx.Client, is inside the clock."""
    import cloudpickle
    import hashlib
    import httpx

    payloads = [os.urandom(kib * 1024) for _ in range(count)]
    auth = {"Authorization": "Bearer test-key"}
    if mode == "small-lib":
        import brivel.spillbox as sb
        sb._DATA_MULTIPART_THRESHOLD = 1 << 62
    t0 = time.perf_counter()
    if mode == "small-posts":  # the same three requests as the library makes them: each on a client
        import ssl              # of its own (a new connection), all sharing one TLS context
        import certifi
        tls = ssl.create_default_context(cafile=certifi.where())
        for payload in payloads:
            serialized = cloudpickle.dumps(payload)
            hashlib.sha256(serialized).hexdigest()
            init = httpx.post(f"{base}/v1/data/upload-init", headers=auth, timeout=60, verify=tls).json()
            httpx.put(init["put_url"], content=serialized, headers={"Content-Length": str(len(serialized))},
                      timeout=600, verify=tls).raise_for_status()
            httpx.post(f"{base}/v1/data/upload-complete", json={"data_key": init["data_key"], "size": len(serialized)},
                       headers=auth, timeout=60, verify=tls)
    elif mode == "small-script":  # the same three requests, through one client
        with httpx.Client(timeout=600) as client:
            for payload in payloads:
                serialized = cloudpickle.dumps(payload)
                hashlib.sha256(serialized).hexdigest()
                init = client.post(f"{base}/v1/data/upload-init", headers=auth).json()
                client.put(init["put_url"], content=serialized,
                           headers={"Content-Length": str(len(serialized))}).raise_for_status()
                client.post(f"{base}/v1/data/upload-complete", json={"data_key": init["data_key"],
                                                                     "size": len(serialized)}, headers=auth)
    else:
        off = sb.DataOffloader(base, "test-key", kib * 1024 // 2)
        for payload in payloads:
            _, args, _, keys = off.offload_large_args(len, (payload,), {})
            assert keys and args == (None,), "not offloaded"
    print(json.dumps({"secs": time.perf_counter() - t0}))


def run_case(mode, base, mib, pythonpath=None, extra=()):
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    proc = subprocess.run([sys.executable, __file__, "--worker", mode, "--base", base, "--mib", str(mib), *extra],
                          capture_output=True, text=True, timeout=900, env=env)
    if proc.returncode:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout)


def small(base, args):
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("brivel", os.environ.get("PYTHONPATH"))]
    extra = ("--count", str(args.small), "--kib", str(args.kib))
    runs = {name: [] for name in ["script", "posts"] + [b for b, _ in builds]}
    for _ in range(args.repeat):  # contenders alternated
        runs["script"].append(run_case("small-script", base, 0, None, extra)["secs"])
        runs["posts"].append(run_case("small-posts", base, 0, None, extra)["secs"])
        for name, pythonpath in builds:
            runs[name].append(run_case("small-lib", base, 0, pythonpath, extra)["secs"])
    best = {name: min(r) for name, r in runs.items()}
    print(f"{args.small} offloads of distinct {args.kib} KiB arguments (direct road), whole job, "
          f"best of {args.repeat}; load {os.getloadavg()[0]:.1f}")
    for name, secs in best.items():
        print(f"{name:12s} {secs * 1000:8.1f} ms  {secs * 1000 / args.small:6.2f} ms a call  "
              f"{secs / best['script']:5.2f}x the one-client script  {secs / best['posts']:5.2f}x posts")
    print("script: one httpx.Client for all requests; posts: httpx.post/put, a connection each, one shared "
          "TLS context (the requests as the library makes them)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--small", type=int, default=0,
                    help="instead: this many small offloads against the one-httpx.Client script")
    ap.add_argument("--kib", type=int, default=256, help="with --small: each argument's size")
    ap.add_argument("--count", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH",
                    help="with --small: a build of brivel to measure (repeatable)")
    ap.add_argument("--worker")
    ap.add_argument("--base")
    args = ap.parse_args()
    if args.worker and args.worker.startswith("small"):
        return small_worker(args.worker, args.base, args.count, args.kib)
    if args.worker:
        return worker(args.worker, args.base, args.mib)

    server = subprocess.Popen(
        [sys.executable, "-c",
         "import sys; sys.path.insert(0, %r)\n"
         "from support.cloud import FakeCloud\n"
         "cloud = FakeCloud().start(); print(cloud.base, flush=True)\n"
         "sys.stdin.read()\n" % TESTS],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        base = server.stdout.readline().strip()
        if args.small:
            return small(base, args)
        print(f"payload: {args.mib} MiB bytes; best of {args.repeat}; parts of 64 MiB, 4 in flight")
        results = {}
        for mode in ("baseline", "chunked", "direct", "multipart"):
            runs = [run_case(mode, base, args.mib) for _ in range(args.repeat)]
            results[mode] = min(runs, key=lambda r: r["secs"])
        b, c = results["baseline"], results["chunked"]
        for name, r in (("baseline", b), ("chunked", c)):
            print(f"{name:9s} {r['secs']:6.2f} s  (dumps {r['dumps']:.2f} + sha256 {r['sha256']:.2f} + "
                  f"httpx.put {r['put']:.2f})  peak RSS above payload {r['extra_mib']:6.0f} MiB")
        for mode in ("direct", "multipart"):
            r = results[mode]
            print(f"{mode:9s} {r['secs']:6.2f} s  = {r['secs'] / b['secs']:.2f}x baseline (goal <= 1.2x), "
                  f"{r['secs'] / c['secs']:.2f}x chunked  peak RSS above payload {r['extra_mib']:6.0f} MiB")
        print(f"memory goal: one pickled copy ({args.mib} MiB) + in-flight parts "
              f"(direct 0, multipart up to 4 x 64 MiB) + 64 MiB")
    finally:
        server.stdin.close()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
