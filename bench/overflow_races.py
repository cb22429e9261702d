"""overflow() under threads and forks, for two builds side by side.

    python bench/overflow_races.py --python base=/path/bin/python --python branch=/path/bin/python [--runs 3]

Each build runs in fresh child interpreters (its own venv's python), the builds taking turns
run by run, with the real psutil and a pynvml that fails to import (as where none is
installed):
1. Storm: 2 and 4 threads × 50 × (m = overflow(check_interval=0.2); m.stop()). Counted once
   no sampler is left or 10 s after the last stop: monitors still running (sampler threads
   alive, returned monitors with _running set), calls that got back a monitor their own call
   did not make and start on their thread, and the start and stop lines logged.
2. Fork storm: 6 threads run overflow()+stop() (beside 0 and 2 busy loops) while the main
   thread forks 30 children, each running overflow() and stop() and exiting normally; a child
   not done 60 s after the last fork is killed and counted as hung. Also the time os.fork()
   took in the parent (its mean and maximum). Once more beside 2 busy loops, "warm": the main
   thread starts and stops one monitor first, so that no fork meets the first start's
   one-time work (the first imports, the client module's distributions).
3. 1,000 overflow()/stop() calls on one thread: monitors alive after gc (weakrefs), growth of
   the traced heap, of atexit's callbacks, of threads and of descriptors.
The load (uptime) is printed before each run.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from support.storms import failing_pynvml, fork_storm, overflow_storm  # noqa: E402

CYCLES = """
import atexit, gc, json, os, sys, threading, tracemalloc, types, weakref
sys.path.insert(0, {nvml_dir!r})
from brivel.overflow import overflow
frame = types.SimpleNamespace(f_globals={{}}, f_code=types.SimpleNamespace(co_filename="<bench>"), f_back=None)

def settle():
    for t in threading.enumerate():
        if t is not threading.current_thread():
            t.join(10)
    gc.collect()

overflow(check_interval=0.05, _caller_frame=frame).stop()
settle()
threads, fds, callbacks = threading.active_count(), len(os.listdir("/proc/self/fd")), atexit._ncallbacks()
tracemalloc.start()
heap0 = tracemalloc.get_traced_memory()[0]
refs = []
for _ in range(1000):
    m = overflow(check_interval=0.05, _caller_frame=frame)
    m.stop()
    refs.append(weakref.ref(m))
del m
settle()
print(json.dumps({{
    "monitors_alive": sum(r() is not None for r in refs),  # the module's slot keeps the last
    "heap_kib": round((tracemalloc.get_traced_memory()[0] - heap0) / 1024, 1),
    "atexit_callbacks": atexit._ncallbacks() - callbacks,
    "threads": threading.active_count() - threads,
    "fds": len(os.listdir("/proc/self/fd")) - fds,
}}))
"""


def run(python: str, code: str) -> dict:
    env = {**os.environ, "BRIVEL_CACHE_DIR": tempfile.mkdtemp()}
    for key in ("BRIVEL_API_KEY", "PORTVEL_API_KEY"):
        env.pop(key, None)
    result = subprocess.run([python, "-c", code], env=env, capture_output=True, text=True, timeout=900,
                            cwd=tempfile.gettempdir())
    if result.returncode:
        raise SystemExit(result.stderr)
    return json.loads(result.stdout.splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--python", action="append", required=True, help="name=interpreter of the build's venv")
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    builds = [b.split("=", 1) for b in a.python]
    nvml_dir = failing_pynvml(Path(tempfile.mkdtemp()))
    cases = [("storm, 2 threads", overflow_storm(2)), ("storm, 4 threads", overflow_storm(4)),
             ("fork storm", fork_storm(nvml_dir, 0)), ("fork storm, 2 busy loops", fork_storm(nvml_dir, 2)),
             ("fork storm, 2 busy, warm", fork_storm(nvml_dir, 2, warm=True)),
             ("1,000 overflow()/stop()", textwrap.dedent(CYCLES.format(nvml_dir=nvml_dir)))]
    for i in range(a.runs):
        for label, body in cases:
            order = builds if i % 2 == 0 else builds[::-1]
            for name, python in order:
                load = " ".join(open("/proc/loadavg").read().split()[:3])
                r = run(python, body)
                shown = ", ".join(f"{k} {v}" for k, v in r.items() if k not in ("profiles",))
                print(f"run {i + 1} {label:26} {name:8} load {load:18} {shown}", flush=True)


if __name__ == "__main__":
    main()
