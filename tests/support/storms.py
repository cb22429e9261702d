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
# are killed and counted as hung; the time each os.fork() took in the parent is kept. WARM:
# the main thread starts and stops one monitor first, so that the forks do not meet the first
# start's one-time work (the first imports, the client module's distributions).
_FORK_STORM = """
import json, logging, os, select, signal, sys, threading, time
sys.path.insert(0, {nvml_dir!r})
from brivel.overflow import overflow
logging.getLogger("brivel.overflow").propagate = False  # no overload warnings on stderr
if {warm}:
    overflow(check_interval=0.2).stop()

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

# The main thread forks while WAIT holds the fork up, and ACTION comes meanwhile:
# - WAIT "start": another thread's overflow() is held inside its start (its cache warm-up);
#   "store": another thread's client is held inside its trust store's load; "window": another
#   thread's stop() is held in the close of the monitor's cloud client, which forks go
#   through; "none": nothing.
# - ACTION "stop"/"overflow": a SIGUSR1 handler calls a running monitor's stop(), or
#   overflow(); "ctrl-c": a SIGINT handler that raises KeyboardInterrupt in this process only.
#   The signal is sent to the main thread once it waits inside the fork ("start", "store"), or
#   raised by a before-fork hook of the user's that runs after the modules' own ("window",
#   "none": it was registered before they were imported).
# The child runs overflow() and stop() and says "ok" on a pipe; a child not done 30 s after
# the parent's fork returned is killed and counted as hung. Printed: what the handler's calls
# returned, whether os.fork() raised KeyboardInterrupt, and the child's end.
_FORK_WAIT = """
import json, logging, os, select, signal, socket, ssl, sys, threading, time, types
sys.modules["pynvml"] = None  # no GPU set-up
WAIT, ACTION, CERTS = {wait!r}, {action!r}, {certs!r}
# The frame of code without a file: overflow() wraps nothing of this script, sends no pre-warm.
NO_FILE = types.SimpleNamespace(f_globals={{}}, f_code=types.SimpleNamespace(co_filename="<x>"), f_back=None)
late = []  # what the user's late hook does at the next fork

def user_hook():
    if late:
        late.pop()()

os.register_at_fork(before=user_hook)  # before the modules' own: it runs after them

import brivel.orvane as orvane
import brivel.workspace as ws
from brivel import overflow as ov

logging.getLogger("brivel.overflow").propagate = False
parent, main = os.getpid(), threading.main_thread()
silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
url = "https://127.0.0.1:%d/" % silent.getsockname()[1]
try:  # the process's TLS state first, then the monitors' (their fork hooks in this order)
    with ws.WorkspaceClient(url, "k", timeout=0.3) as client:
        client._transfer_http_client().get(url)
except Exception:
    pass
m0 = ov._OverflowMonitor(False, 101.0, 30.0, None, "http://127.0.0.1:9")
m0.start()
sys.setprofile(None)
held, go_on, forking, forked = threading.Event(), threading.Event(), threading.Event(), threading.Event()
answered, interrupted = [], []

def on_usr1(signum, frame):
    if ACTION == "stop":
        m0.stop()
    else:
        ov.overflow(check_interval=30, _caller_frame=NO_FILE)
    answered.append(ACTION)

def on_int(signum, frame):
    if os.getpid() == parent:
        raise KeyboardInterrupt

signal.signal(signal.SIGUSR1, on_usr1)
signal.signal(signal.SIGINT, on_int)
sig = signal.SIGINT if ACTION == "ctrl-c" else signal.SIGUSR1

def hold_up():
    held.set()
    go_on.wait(30)

# The threads other than the forking one neither begin nor end about the fork: under
# AddressSanitizer, whose allocator takes no lock around fork(), a child forked while one did
# could wait for good at its first allocation.
def start():
    orvane._get_distributions_cache = lambda: hold_up() or {{}}
    ov.overflow(check_interval=30, _caller_frame=NO_FILE)
    forked.wait(30)

def close():
    m = ov.overflow(check_interval=30, api_key="k", _caller_frame=NO_FILE)
    m._get_portvel()
    real = orvane.PortVel.__exit__
    orvane.PortVel.__exit__ = lambda *a: hold_up() or real(*a)
    m.stop()
    forked.wait(30)

def load():
    real = ssl.SSLContext.load_verify_locations
    ssl.SSLContext.load_verify_locations = lambda *a, **k: hold_up() or real(*a, **k)
    os.environ["SSL_CERT_FILE"] = CERTS
    try:
        with ws.WorkspaceClient(url, "k", timeout=0.3) as client:
            client._transfer_http_client().get(url)
    except Exception:
        pass
    forked.wait(30)

def fork_and_child():
    r, w = os.pipe()
    try:
        os.fork()
    except KeyboardInterrupt:
        interrupted.append(True)
    if os.getpid() != parent:
        code = 1
        try:
            os.close(r)
            os.write(w, b"%d\\n" % os.getpid())
            ov.overflow(check_interval=30, _caller_frame=NO_FILE).stop()
            os.write(w, b"ok\\n")
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    return r

def signal_inside_the_fork():
    # The fork is past the marking hook and back in native code: it waits.
    assert forking.wait(30)
    deadline = time.monotonic() + 30
    while sys._current_frames()[main.ident].f_code is not fork_and_child.__code__:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    signal.pthread_kill(main.ident, sig)
    go_on.set()
    forked.wait(30)

worker = None
if WAIT != "none":
    worker = threading.Thread(target={{"start": start, "store": load, "window": close}}[WAIT])
    worker.start()
    assert held.wait(30)
if WAIT in ("start", "store"):
    os.register_at_fork(before=lambda: forking.set())  # after the modules' own: it runs before them
    threading.Thread(target=signal_inside_the_fork, daemon=True).start()
else:
    late.append(lambda: signal.raise_signal(sig))
r = fork_and_child()
forked.set()
go_on.set()
lines, deadline = b"", time.monotonic() + 30
while not lines.endswith(b"ok\\n") and select.select([r], [], [], max(0.0, deadline - time.monotonic()))[0]:
    chunk = os.read(r, 64)
    if not chunk:
        break
    lines += chunk
words = lines.split()
pid = int(words[0]) if words else None
child = "ok" if words[1:] == [b"ok"] else "hung" if time.monotonic() >= deadline else "failed"
if child == "hung" and pid:
    os.kill(pid, signal.SIGKILL)
if pid:
    os.waitpid(pid, 0)
if worker:
    worker.join(30)
print(json.dumps({{"answered": answered, "interrupted": bool(interrupted), "child": child}}))
sys.stdout.flush()
os._exit(0)  # the monitors still running would be stopped at exit
"""


def overflow_storm(threads: int, rounds: int = 50) -> str:
    return textwrap.dedent(_STORM.format(threads=threads, rounds=rounds))


def fork_storm(nvml_dir: str, busy: int, children: int = 30, patience: float = 60, warm: bool = False) -> str:
    return textwrap.dedent(_FORK_STORM.format(nvml_dir=nvml_dir, busy=busy, children=children, patience=patience,
                                              warm=warm))


def failing_pynvml(directory) -> str:
    """Writes a pynvml that fails to import into `directory` (a pathlib.Path); returns it as text."""
    (directory / "pynvml.py").write_text("raise ImportError('no NVML on this machine')\n")
    return str(directory)


def fork_wait(wait: str, action: str, certs: str = "") -> str:
    """A script of _FORK_WAIT; `certs` is a trust store's file for WAIT "store"."""
    return textwrap.dedent(_FORK_WAIT.format(wait=wait, action=action, certs=certs))
