"""What starting and stopping an overflow monitor costs and leaves behind, for two builds side by side.

    python bench/overflow_lifecycle.py --build base=/path/pkg --build branch=/path/pkg [--runs 2]

Each build runs in a fresh child interpreter (PYTHONPATH set to its package directory), the
builds taking turns run by run, with the real psutil and no GPU:
1. stop() with check_interval 0.5, 2 and 30: its time, whether the sampler is alive when it
   returns and how long until it is gone (the best of 5 each).
2. 1,000 start/stop cycles of one monitor each (check_interval 0.05, so that a stop that
   waits for the sampler's period does not wait long): monitors still alive after gc (weakrefs),
   growth of the traced heap, of atexit's callbacks, of threads, descriptors and RSS.
The load (uptime) is printed before each run.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import atexit, gc, json, os, sys, threading, time, tracemalloc, weakref
import brivel.overflow as ov

sys.modules["pynvml"] = None  # no GPU set-up: the figures are the monitor's own

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

out = {"stop": {}}
for interval in (0.5, 2.0, 30.0):
    best = None
    for _ in range(5):
        m = ov._OverflowMonitor(False, 101.0, interval, None, "http://127.0.0.1:9")
        m.start()
        sys.setprofile(None)
        time.sleep(0.05)  # inside its first period
        sampler = m._monitor_thread
        t0 = time.monotonic()
        m.stop()
        took = time.monotonic() - t0
        alive = sampler.is_alive()
        sampler.join(60)
        gone = time.monotonic() - t0
        if best is None or took < best[0]:
            best = (took, alive, gone)
    out["stop"][str(interval)] = best

for t in threading.enumerate():
    if t is not threading.current_thread():
        t.join(10)
gc.collect()
threads, fds, callbacks = threading.active_count(), len(os.listdir("/proc/self/fd")), atexit._ncallbacks()
tracemalloc.start()
heap0, rss0 = tracemalloc.get_traced_memory()[0], rss()
refs = []
t0 = time.monotonic()
for _ in range(1000):
    m = ov._OverflowMonitor(False, 101.0, 0.05, None, "http://127.0.0.1:9")
    m.start()
    m.stop()
    refs.append(weakref.ref(m))
cycles = time.monotonic() - t0
del m
for t in threading.enumerate():
    if t is not threading.current_thread():
        t.join(10)
gc.collect()
out["cycles"] = {
    "seconds": round(cycles, 2),
    "monitors_alive": sum(r() is not None for r in refs),
    "heap_kib": round((tracemalloc.get_traced_memory()[0] - heap0) / 1024, 1),
    "rss_kib": (rss() - rss0) // 1024,
    "atexit_callbacks": atexit._ncallbacks() - callbacks,
    "threads": threading.active_count() - threads,
    "fds": len(os.listdir("/proc/self/fd")) - fds,
}
sys.setprofile(None)
print(json.dumps(out))
"""


def run(pkg: str) -> dict:
    env = {**os.environ, "PYTHONPATH": pkg, "BRIVEL_CACHE_DIR": tempfile.mkdtemp()}
    env.pop("BRIVEL_API_KEY", None)
    result = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=600)
    if result.returncode:
        raise SystemExit(result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", action="append", required=True, help="name=package directory")
    p.add_argument("--runs", type=int, default=2)
    a = p.parse_args()
    builds = [b.split("=", 1) for b in a.build]
    for i in range(a.runs):
        order = builds if i % 2 == 0 else builds[::-1]
        for name, pkg in order:
            load = open("/proc/loadavg").read().split()[:3]
            r = run(pkg)
            print(f"run {i + 1} {name:8} load {' '.join(load)}")
            for interval, (took, alive, gone) in r["stop"].items():
                print(f"  stop at check_interval={interval:>4}: {took * 1000:8.1f} ms, sampler alive after: "
                      f"{alive!s:5}, gone after {gone * 1000:8.1f} ms")
            print("  1,000 cycles: " + ", ".join(f"{k} {v}" for k, v in r["cycles"].items()))


if __name__ == "__main__":
    main()
