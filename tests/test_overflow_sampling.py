"""The sampling thread: figures, the overload rule, transitions, failures and pacing."""

import logging
import math
import sys
import threading
import time

import pytest

from support.fakes import FakeNvml, install_module
from support.fixtures import wait_until

pytestmark = pytest.mark.timeout(60)


def start(env, **kwargs):
    kwargs = {"fast": False, "threshold": 85.0, "check_interval": 0.01, "api_key": None,
              "api_url": None, **kwargs}
    m = env.module._OverflowMonitor(**kwargs)
    env.module._active_monitor = m
    m.start()
    sys.setprofile(None)  # the hook would take this test's helpers for user code
    return m


def samplers():
    return [t for t in threading.enumerate() if t.name == "brivel-overflow" and t.is_alive()]


def test_transitions_are_logged_once_each(overflow_env):
    overflow_env.psutil.cpu = [91.34, 91.34, 91.34, 40.0]
    overflow_env.psutil.memory = 40.2
    m = start(overflow_env)
    assert wait_until(lambda: overflow_env.messages(logging.INFO)[-1:] == ["Resources normalised  CPU=40.0%  Memory=40.2%"])
    m._scope_wrapped = True  # reset only by a falling transition, which has passed
    assert overflow_env.messages(logging.WARNING) == [
        "System overloaded  CPU=91.3%  Memory=40.2%  (threshold=85%)"]
    assert overflow_env.messages(logging.INFO).count("Resources normalised  CPU=40.0%  Memory=40.2%") == 1
    assert m._overloaded is False


def test_normalised_transition_rearms_scope_wrapping(overflow_env):
    overflow_env.psutil.cpu = [99.0, 99.0]
    m = start(overflow_env)
    assert wait_until(lambda: m._overloaded)
    m._scope_wrapped = True
    overflow_env.psutil.cpu = 10.0
    assert wait_until(lambda: not m._overloaded)
    assert wait_until(lambda: m._scope_wrapped is False)


@pytest.mark.parametrize("cpu, overloaded", [(85.0, False), (85.1, True)])
def test_a_figure_equal_to_the_threshold_is_no_overload(overflow_env, cpu, overloaded):
    overflow_env.psutil.cpu = cpu
    m = start(overflow_env)
    n = len(overflow_env.psutil.calls)
    assert overflow_env.psutil.wait_calls(n + 6)
    assert m._overloaded is overloaded and m._cpu_usage == cpu


def test_gpu_figures_count_with_their_own_threshold(overflow_env):
    install_module(overflow_env.monkeypatch, "pynvml", FakeNvml(util=97, used=1, total=0))
    m = start(overflow_env, gpu_threshold=95)
    assert wait_until(lambda: m._overloaded)
    assert m._gpu_util == 97.0 and m._gpu_mem_util == 0.0
    assert overflow_env.messages(logging.WARNING) == [
        "System overloaded  CPU=0.0%  Memory=0.0%  GPU=97.0%  GPU-Mem=0.0%  (threshold=85%)"]


@pytest.mark.parametrize("interval, pause", [(0.2, 0.2), (0.0, 0.05), (float("inf"), 86400.0)])
def test_failing_samples_are_logged_and_paced(overflow_env, monkeypatch, interval, pause):
    pauses = []
    real_wait = threading.Event().wait

    mine = {}

    def sleep(seconds):
        if threading.current_thread() is getattr(mine.get("m"), "_monitor_thread", None):
            pauses.append(seconds)  # samplers left by earlier tests are not this test's
        real_wait(0.001)

    monkeypatch.setattr(time, "sleep", sleep)
    calls = []

    def cpu():  # the priming call succeeds, every measurement fails
        calls.append(1)
        if len(calls) > 1:
            raise RuntimeError("no /proc")
        return 0.0

    overflow_env.psutil.cpu = cpu
    overflow_env.psutil.tick.set()  # measurements return at once: only the pauses wait
    m = mine["m"] = start(overflow_env, check_interval=interval)
    assert wait_until(lambda: len(pauses) >= 2)
    assert set(pauses) == {pause}
    assert "Resource sampling failed: no /proc" in overflow_env.messages(logging.ERROR)
    assert m._overloaded is False and not overflow_env.messages(logging.WARNING)


class Readings:
    """A scripted ``cpu_percent``: returns ``value`` and notes when each reading was made."""

    def __init__(self, value):
        self.value, self.times = value, []

    def __call__(self):
        self.times.append(time.monotonic())
        return self.value

    def periods(self):
        """The spans between a period's opening reading and its closing one (the first
        reading primes, then each period opens and closes with one)."""
        t = self.times[1:]
        return [b - a for a, b in zip(t[0::2], t[1::2])]


@pytest.mark.parametrize("interval", [0.0, -1.0])
def test_non_positive_interval_is_stored_but_sampling_is_paced(overflow_env, interval):
    readings = overflow_env.psutil.cpu = Readings(99.0)
    m = start(overflow_env, check_interval=interval)
    assert m.check_interval == interval
    assert wait_until(lambda: m._overloaded), "overload must still be detected"
    assert overflow_env.psutil.wait_calls(1 + 2 * 3)
    periods = readings.periods()
    assert periods and min(periods) >= 0.045


@pytest.mark.parametrize("interval, period", [(float("inf"), 86400.0), (1e10, 86400.0),
                                              (float("nan"), 0.05), (float("-inf"), 0.05)])
def test_any_accepted_interval_keeps_the_sampler_alive(overflow_env, interval, period):
    overflow_env.psutil.cpu = 99.0
    m = start(overflow_env, check_interval=interval)
    sampler = m._monitor_thread
    if period > 1:  # the priming reading, the period's opening one, then a day's wait
        assert overflow_env.psutil.wait_calls(2)
        assert not overflow_env.psutil.wait_calls(3, timeout=0.3)
    else:
        assert wait_until(lambda: m._overloaded)
    assert {(name, thread) for name, _, thread in overflow_env.psutil.calls} <= {
        ("cpu_percent", "brivel-overflow"), ("virtual_memory", "brivel-overflow")}
    assert not overflow_env.messages(logging.ERROR)
    assert sampler.is_alive() and m._running
    assert repr(m.check_interval) == repr(interval)  # the setting stays as given
    began = time.monotonic()
    m.stop()
    assert time.monotonic() - began < 1.0
    sampler.join(5)
    assert not sampler.is_alive()


def _failing_after_priming():
    calls = []

    def cpu():
        calls.append(1)
        if len(calls) > 1:
            raise RuntimeError("no /proc")
        return 0.0

    return cpu


@pytest.mark.parametrize("where", ["period", "pause after a failure"])
def test_stop_returns_at_once_and_the_sampler_ends(overflow_env, where):
    if where == "period":
        overflow_env.psutil.cpu = 50.0
    else:
        overflow_env.psutil.cpu = _failing_after_priming()
    m = start(overflow_env, check_interval=30)
    sampler = m._monitor_thread
    assert overflow_env.psutil.wait_calls(2)
    if where != "period":
        assert wait_until(lambda: overflow_env.messages(logging.ERROR))
    calls = len(overflow_env.psutil.calls)
    began = time.monotonic()
    m.stop()
    assert time.monotonic() - began < 1.0  # a stop that waits out the period takes 2 s or more
    sampler.join(5)
    assert not sampler.is_alive()
    # The period cut short is no sample: no reading closes it, no figure changes.
    assert len(overflow_env.psutil.calls) == calls
    assert m._cpu_usage == 0.0 and m._overloaded is False


def real_monitor(monkeypatch, check_interval):
    """A started monitor over the real psutil, without GPU."""
    pytest.importorskip("psutil")
    import brivel.overflow as ov

    install_module(monkeypatch, "pynvml", None)
    m = ov._OverflowMonitor(False, 101.0, check_interval, None, None)
    ov._active_monitor = m
    m.start()
    return m


def test_real_psutil_stop_returns_at_once(monkeypatch, overflow_cleanup):
    m = real_monitor(monkeypatch, 30.0)
    sampler = m._monitor_thread
    threading.Event().wait(0.05)  # the sampler is inside its first period
    began = time.monotonic()
    m.stop()
    assert time.monotonic() - began < 1.0  # a stop that waits out the period takes 2 s or more
    sampler.join(5)
    assert not sampler.is_alive()


def test_cpu_figure_is_the_load_over_each_period(overflow_env):
    """Each figure is read one period after the reading that opened it, with nothing in
    between, and the memory figure right after it."""
    values = iter(range(1000))
    times = []

    def cpu():
        times.append(("cpu", time.monotonic()))
        return float(next(values))

    def memory():
        times.append(("memory", time.monotonic()))
        return 10.0

    overflow_env.psutil.cpu = cpu
    overflow_env.psutil.memory = memory
    m = start(overflow_env, check_interval=0.2)
    assert wait_until(lambda: len([k for k, _ in times if k == "memory"]) >= 3)
    m.stop()
    assert all(args == (None,) for name, args, _ in overflow_env.psutil.calls if name == "cpu_percent")
    kinds = [k for k, _ in times]
    # prime, then per period: open, close, memory
    assert kinds[:7] == ["cpu", "cpu", "cpu", "memory", "cpu", "cpu", "memory"]
    stamps = [t for _, t in times]
    for opening in (1, 4):
        assert stamps[opening + 1] - stamps[opening] >= 0.19
        assert stamps[opening + 2] - stamps[opening + 1] < 0.1
    # The figure kept is a period's closing reading (the readings count 0, 1, 2, ...: the
    # closing ones are 2, 4, 6, ...).
    assert m._cpu_usage >= 2.0 and m._cpu_usage % 2 == 0.0


def test_stop_and_start_within_a_period_leave_one_sampler(overflow_env):
    m = start(overflow_env, check_interval=0.3)
    assert overflow_env.psutil.wait_calls(2)
    m.stop()
    m.start()
    assert wait_until(lambda: len(samplers()) == 1, timeout=5), [t.name for t in samplers()]
    assert samplers()[0] is m._monitor_thread


def test_real_psutil_samples_this_machine(monkeypatch, overflow_cleanup):
    m = real_monitor(monkeypatch, 0.05)
    assert wait_until(lambda: m._mem_usage > 0.0, timeout=10)
    assert 0.0 < m._mem_usage <= 100.0 and 0.0 <= m._cpu_usage <= 100.0
    assert m._overloaded is False
