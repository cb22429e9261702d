"""brivel.overflow under threads and forks: racing overflow() calls, children forked while
other threads start monitors, and the locks such a child inherits."""

import json
import os
import subprocess
import sys
import threading
import types

import certifi
import pytest

from support.fixtures import Forked, forks_with_threads, wait_until
from support.storms import failing_pynvml, fork_storm, fork_wait, overflow_storm

pytestmark = pytest.mark.timeout(240)

# Timings mean nothing under AddressSanitizer's runtime.
under_asan = "libasan" in os.environ.get("LD_PRELOAD", "")

# The frame of code that has no file: overflow() wraps its (empty) namespace and sends no
# pre-warm, so that no thread of it runs beside the test's own.
NO_FILE = types.SimpleNamespace(f_globals={}, f_code=types.SimpleNamespace(co_filename="<test>"), f_back=None)


@pytest.mark.parametrize("threads", [2, 4])
def test_racing_overflow_calls_each_get_their_own_monitor_and_none_runs_on(run_python, threads):
    # Each thread runs m = overflow(check_interval=0.2); m.stop(), 50 times.
    result = run_python(overflow_storm(threads), timeout=180)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert "Traceback" not in result.stderr, result.stderr
    calls = threads * 50
    # Every caller got back the monitor its call made, started on its own thread; each was
    # started once and stopped once (by its caller, or by the call that replaced it).
    assert seen["calls"] == seen["distinct"] == seen["started_here"] == calls
    assert seen["started_lines"] == seen["stopped_lines"] == calls
    assert seen["running"] == 0 and seen["samplers"] == 0
    assert seen["profiles"] == []  # every thread got its own profile function back


@forks_with_threads
@pytest.mark.parametrize("busy", [0, 2])
def test_children_forked_while_monitors_start_all_finish(run_python, tmp_path, busy):
    # Six threads start and stop monitors for good while the main thread forks 30 children
    # that each run overflow() and stop(); pynvml fails to import, as where none is installed.
    result = run_python(fork_storm(failing_pynvml(tmp_path), busy), timeout=200)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert (seen["hung"], seen["failed"]) == (0, 0), result.stderr[-3000:]


@forks_with_threads
def test_a_fork_beside_starts_and_busy_threads_waits_for_no_thread_to_begin(run_python, tmp_path):
    # Once a first monitor has done the one-time work, the forks meet only the starts and
    # stops of the six threads. Each start begins two threads, which wait for the GIL that
    # two busy loops hold in turns: a fork that waited for them took 0.35-0.4 s on average
    # on two loaded cores; one that goes by them takes a few milliseconds.
    result = run_python(fork_storm(failing_pynvml(tmp_path), 2, warm=True), timeout=200)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert (seen["hung"], seen["failed"]) == (0, 0), result.stderr[-3000:]
    if not under_asan:  # there a fork waits for the threads to begin (lifecycle_lock.hpp)
        assert seen["fork_mean_ms"] < 100, seen


# (what the fork waits for, what comes meanwhile): a signal handler's stop() or overflow(),
# or a Ctrl-C, while the fork waits for another thread's start or trust store's load; or a
# handler's stop() run by a before-fork hook of the user's that runs after the modules' own,
# when the lock is free ("none") or held by a start that is logging its start line.
FORK_WAITS = [("start", "stop"), ("start", "overflow"), ("store", "stop"), ("none", "stop"), ("window", "stop"),
              ("start", "ctrl-c")]


@forks_with_threads
@pytest.mark.parametrize("wait, action", FORK_WAITS)
def test_a_signal_that_comes_while_a_fork_waits_is_answered_and_the_child_works(run_python, wait, action):
    # The handler's call returns, and the fork goes on: neither waits for the other. A
    # Ctrl-C reaches the code that called os.fork() (here its handler raises in the parent
    # only), and the child, made with the lifecycle lock whole, runs overflow() and stop().
    try:
        result = run_python(fork_wait(wait, action, certifi.where()), timeout=90)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung")
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout.splitlines()[-1])
    expected = {"answered": [] if action == "ctrl-c" else [action], "interrupted": action == "ctrl-c",
                "child": "ok"}
    assert seen == expected, result.stderr[-3000:]


class _MissingModule:
    """A meta path finder for which one module is not installed; it counts the searches."""

    def __init__(self, name):
        self.name, self.count = name, 0

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        self.count += 1
        raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)


def test_a_failed_pynvml_import_is_not_tried_again(overflow_env, monkeypatch):
    # Each attempt takes the import lock of the module, which a fork can leave held.
    monkeypatch.delitem(sys.modules, "pynvml", raising=False)
    finder = _MissingModule("pynvml")
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    for _ in range(3):
        overflow_env.quiet().stop()
    assert finder.count <= 1
    assert overflow_env.messages().count("pynvml not installed \u2014 GPU monitoring disabled") == 3


@pytest.fixture
def held_by_a_thread():
    """``hold(lock)``: a thread takes the lock and keeps it until the test ends."""
    release = threading.Event()
    threads = []

    def hold(lock):
        taken = threading.Event()

        def keep():
            with lock:
                taken.set()
                release.wait(30)

        t = threading.Thread(target=keep, daemon=True)
        t.start()
        threads.append(t)
        assert taken.wait(5)

    yield hold
    release.set()
    for t in threads:
        t.join(5)


@forks_with_threads
@pytest.mark.parametrize("lock", ["_lock", "_portvel_lock"])
def test_a_child_stops_the_running_monitor_whose_lock_a_thread_held_at_the_fork(overflow_env, held_by_a_thread,
                                                                                 lock):
    # The hook thread wraps, and the warm-up thread makes the client, outside any lock of
    # the monitor's start: a fork may come while either holds its lock.
    m = overflow_env.quiet()
    assert wait_until(lambda: m._portvel is not None)
    m._portvel = None  # as if the warm-up thread were still making it
    held_by_a_thread(getattr(m, lock))

    def child(_):
        m._get_portvel()
        overflow_env.module.overflow(check_interval=30, _caller_frame=None).stop()
        assert m._running is False

    assert Forked(child).exit_code(30) == 0


def test_a_child_gets_the_distributions_cache_that_a_thread_was_filling_at_the_fork(held_by_a_thread):
    from brivel import orvane

    held_by_a_thread(orvane._distributions_lock)

    def child(_):
        assert isinstance(orvane._get_distributions_cache(), dict)

    assert Forked(child).exit_code(30) == 0


@forks_with_threads
def test_a_fork_waits_for_a_start_in_progress(overflow_env):
    # A start on another thread is held inside its cache warm-up when the fork begins: the
    # fork comes after that start, and the child finds the monitor whole and running. No
    # other thread begins or ends about the fork (the starter and the warm-up thread wait for
    # it to be over; no pre-warm runs): under AddressSanitizer, whose allocator takes no lock
    # around fork(), a child forked while one did may wait for good at its first allocation.
    entered, go_on, forking, forked = threading.Event(), threading.Event(), threading.Event(), threading.Event()
    parent = os.getpid()
    made = {}

    def slow_cache():
        if os.getpid() != parent:
            return {}
        if threading.current_thread() is starter:
            entered.set()
            go_on.wait(10)
        else:  # the warm-up thread
            forked.wait(10)
        return {}

    def start():
        made["m"] = ov.overflow(check_interval=30, _caller_frame=NO_FILE)
        forked.wait(10)

    overflow_env.orvane._get_distributions_cache = slow_cache
    ov = overflow_env.module
    starter = threading.Thread(target=start)
    starter.start()
    assert entered.wait(5)
    armed = [True]
    os.register_at_fork(before=lambda: armed[0] and forking.set())  # runs before the module's own

    def child(_):
        assert ov._active_monitor._running and ov._active_monitor._monitor_thread is not None
        ov.overflow(check_interval=30, _caller_frame=NO_FILE).stop()

    try:
        forker = threading.Thread(target=lambda: made.setdefault("child", Forked(child)))
        forker.start()
        assert forking.wait(5)
    finally:
        armed[0] = False
        go_on.set()
    forker.join(10)
    forked.set()
    starter.join(10)
    assert made["child"].exit_code(30) == 0
    made["m"].stop()


def test_a_monitor_replaced_from_another_thread_gives_its_thread_the_profile_back_at_its_stop(overflow_env):
    # The replacing call stops it on its own thread, which leaves the inert hook on the
    # starting thread; the caller's own stop() there then puts the saved function back.
    ov = overflow_env.module
    seen, replaced = {}, threading.Event()

    def own_profile(frame, event, arg):
        pass

    def starter():
        sys.setprofile(own_profile)
        m = ov.overflow(check_interval=30, _caller_frame=None)
        seen["hooked"] = sys.getprofile() == m._profile_hook
        replaced.wait(10)
        m.stop()
        seen["after"] = sys.getprofile()
        sys.setprofile(None)

    t = threading.Thread(target=starter)
    t.start()
    assert wait_until(lambda: "hooked" in seen)
    ov.overflow(check_interval=30, _caller_frame=None).stop()
    replaced.set()
    t.join(10)
    assert seen == {"hooked": True, "after": own_profile}
