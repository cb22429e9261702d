"""Scripts for a child interpreter that race overflow() calls on threads and against forks
(tests/test_overflow_races.py and bench/overflow_races.py). Each prints one JSON line last."""

import textwrap

# THREADS threads × ROUNDS × (m = overflow(check_interval=0.2); m.stop()). Counted once no
# sampler thread is left, or after 10 s: the monitors still running (their sampler threads,
# and the returned monitors with _running set), and the calls that got back a monitor that
# their own call did not make and start on their own thread.
_STORM = """
import json, logging, os, sys, threading, time
from brivel.overflow import overflow

lines = []
class Count(logging.Handler):
    def emit(self, record):
        lines.append(record.getMessage())
log = logging.getLogger("brivel.overflow")
log.addHandler(Count())
log.setLevel(logging.INFO)
log.propagate = False

THREADS, ROUNDS = {threads}, {rounds}
gate = threading.Barrier(THREADS)
got, profiles = [], []

def worker():
    gate.wait()
    for _ in range(ROUNDS):
        m = overflow(check_interval=0.2)
        got.append((m, threading.get_ident() == getattr(m, "_hook_thread", None)))
        m.stop()
    profiles.append(sys.getprofile())

threads = [threading.Thread(target=worker) for _ in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
def samplers():
    return [t for t in threading.enumerate() if t.name == "brivel-overflow"]
deadline = time.monotonic() + 10
while samplers() and time.monotonic() < deadline:
    time.sleep(0.02)
print(json.dumps({{
    "calls": len(got),
    "distinct": len({{id(m) for m, _ in got}}),
    "started_here": sum(1 for _, here in got if here),
    "running": sum(1 for m, _ in got if m._running),
    "samplers": len(samplers()),
    "profiles": [repr(p) for p in profiles if p is not None],
    "started_lines": sum(1 for x in lines if x.startswith("Overflow monitor started")),
    "stopped_lines": lines.count("Overflow monitor stopped."),
}}))
sys.stdout.flush()
os._exit(0)  # what is still running would be stopped at exit
"""

# Six threads start and stop monitors for good (beside BUSY busy loops) while the main
# thread forks CHILDREN children that each run overflow() and stop() and exit normally (their
# exit handler stops the monitors they inherited running). pynvml fails to import from
# NVML_DIR, as where it is not installed. Children not done PATIENCE s after the last fork
# are killed and counted as hung; the time each os.fork() took in the parent is kept.
_FORK_STORM = """
import json, logging, os, select, signal, sys, threading, time
sys.path.insert(0, {nvml_dir!r})
from brivel.overflow import overflow
logging.getLogger("brivel.overflow").propagate = False  # no overload warnings on stderr

done = threading.Event()

def cycle():
    while not done.is_set():
        overflow(check_interval=0.2).stop()

def spin():
    while not done.is_set():
        pass

workers = [threading.Thread(target=cycle, daemon=True) for _ in range(6)]
workers += [threading.Thread(target=spin, daemon=True) for _ in range({busy})]
for t in workers:
    t.start()
children, forks = {{}}, []
for i in range({children}):
    time.sleep(0.01 * (i % 4))
    sys.stdout.flush()
    r, w = os.pipe()
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        overflow(check_interval=0.2).stop()
        sys.exit(0)
    forks.append(time.monotonic() - t0)
    os.close(w)
    children[r] = pid
done.set()
deadline = time.monotonic() + {patience}
hung = failed = 0
while children:
    ready, _, _ = select.select(list(children), [], [], max(0.0, deadline - time.monotonic()))
    if not ready:
        for r, pid in children.items():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            hung += 1
        break
    for r in ready:
        pid = children.pop(r)
        os.close(r)
        _, status = os.waitpid(pid, 0)
        failed += os.waitstatus_to_exitcode(status) != 0
print(json.dumps({{"hung": hung, "failed": failed, "fork_mean_ms": round(1000 * sum(forks) / len(forks), 1),
                   "fork_max_ms": round(1000 * max(forks), 1)}}))
"""


def overflow_storm(threads: int, rounds: int = 50) -> str:
    return textwrap.dedent(_STORM.format(threads=threads, rounds=rounds))


def fork_storm(nvml_dir: str, busy: int, children: int = 30, patience: float = 60) -> str:
    return textwrap.dedent(_FORK_STORM.format(nvml_dir=nvml_dir, busy=busy, children=children, patience=patience))


def failing_pynvml(directory) -> str:
    """Writes a pynvml that fails to import into `directory` (a pathlib.Path); returns it as text."""
    (directory / "pynvml.py").write_text("raise ImportError('no NVML on this machine')\n")
    return str(directory)
