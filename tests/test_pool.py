"""The thread pool under the modules' calls, seen from outside: the threads a call starts
and the futures it makes."""

import concurrent.futures
import gc
import signal
import threading

import pytest

import brivel.workspace as ws
from support.cloud import SERVER_THREADS

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    for i in range(300):
        (root / f"f{i}.txt").write_text(str(i))
    return root


@pytest.fixture
def task_threads(monkeypatch):
    """The threads that run the hash pass's tasks (a rebound step sends it through the pool)."""
    seen = set()
    real = ws._sha256_file

    def sha256_file(path):
        seen.add(threading.current_thread())
        return real(path)
    monkeypatch.setattr(ws, "_sha256_file", sha256_file)
    return seen


def run_build(root, client):
    ws.build_manifest(ws.Workspace(root=root))


def run_upload(root, client):
    built = ws.build_manifest(ws.Workspace(root=root))
    ws.upload_workspace("job-1", built, client)


@pytest.mark.parametrize("call", [run_build, run_upload], ids=["build_manifest", "upload_workspace"])
def test_a_call_from_the_main_thread_leaves_no_thread_and_starts_no_daemon(call, tree, client, task_threads,
                                                                         cache_dir):
    before = set(threading.enumerate())
    for _ in range(3):
        call(tree, client)
    assert set(threading.enumerate()) - before - set(SERVER_THREADS) == set()
    assert task_threads and not any(t.daemon for t in task_threads)
    assert not any(isinstance(t, threading._DummyThread) for t in task_threads)


def test_every_future_of_an_interrupted_call_is_settled(tree, monkeypatch, cache_dir):
    """Tasks that a Ctrl-C cancels before they start still get a settled future, so that
    nothing waiting on one after the stop can hang."""
    made = []

    class Recorded(concurrent.futures.Future):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(concurrent.futures, "Future", Recorded)
    monkeypatch.setattr(ws, "UPLOAD_HASH_WORKERS", 2)
    release, lock, running = threading.Event(), threading.Lock(), []
    real = ws._sha256_file

    def sha256_file(path):
        with lock:
            running.append(path)
            if len(running) == 2:  # both workers busy, the other tasks queued: Ctrl-C
                signal.raise_signal(signal.SIGINT)
        release.wait(timeout=10)
        return real(path)

    monkeypatch.setattr(ws, "_sha256_file", sha256_file)
    try:
        with pytest.raises(KeyboardInterrupt):
            ws.build_manifest(ws.Workspace(root=tree))
    finally:
        release.set()
    assert len(made) == 300 and len(running) == 2
    assert concurrent.futures.wait(made, timeout=5).not_done == set()


class Marked(KeyboardInterrupt):
    """The interrupt a task raises, told apart from any other."""


def test_an_interrupt_a_task_raises_keeps_nothing_alive(tree, monkeypatch, cache_dir):
    """The interrupt, its frames, the executor's work items and futures all go with the call."""
    def sha256_file(path):
        raise Marked()

    monkeypatch.setattr(ws, "_sha256_file", sha256_file)
    for _ in range(5):
        with pytest.raises(Marked):
            ws.build_manifest(ws.Workspace(root=tree))
    gc.collect()
    assert [o for o in gc.get_objects() if isinstance(o, Marked)] == []


def test_a_join_that_fails_on_its_own_is_raised_not_asked_again(run_python, tree, tmp_path):
    # Only a Ctrl-C makes the join of the pool's submitter thread start over: another error
    # is the join's answer, the same at every try. Here the join of that thread always fails.
    code = f"""
        import threading
        import brivel.workspace as ws

        class Unjoinable(threading.Thread):
            def join(self, timeout=None):
                super().join(timeout)
                if self.name == "brivel-submit":
                    raise RuntimeError("cannot join thread before it is started")

        threading.Thread = Unjoinable
        real = ws._sha256_file
        ws._sha256_file = lambda path: real(path)  # a rebound step goes through the pool
        try:
            ws.build_manifest(ws.Workspace(root={str(tree)!r}))
        except RuntimeError as e:
            print("raised:", e)
    """
    done = run_python(code, env={"BRIVEL_CACHE_DIR": str(tmp_path / "cache")}, timeout=10)
    assert done.stdout.splitlines() == ["raised: cannot join thread before it is started"], done.stderr[-2000:]
    assert done.returncode == 0, done.stderr[-2000:]
