"""A Ctrl-C that lands while work is handed to a pool's executor, inside one of the
executor's own locks, ends the call with KeyboardInterrupt and the process exits: the main
thread, where signal handlers run, never calls into the executor. One that lands as a
request on the main thread takes a lock never leaves its connection pool's lock held.

Each child makes the signal land at the hazardous point of its 300th submission: the
executor takes the lock of its idle-thread semaphore (as `with` does) and the signal is
raised there, before the code that would release the lock. On the main thread the handler
runs at once and the KeyboardInterrupt leaves the lock held, as a real Ctrl-C can; on
another thread it only marks the signal, which the main thread then answers."""

import signal
import subprocess
import sys
import textwrap
import threading

import pytest

from support.fixtures import child_env

INJECT = """
import concurrent.futures.thread as cft, signal
from pathlib import Path
import brivel.workspace as ws

adjust = cft.ThreadPoolExecutor._adjust_thread_count
calls = 0

def adjust_with_signal(self):
    global calls
    calls += 1
    if calls == 300:
        lock = self._idle_semaphore._cond
        lock.acquire()
        signal.raise_signal(signal.SIGINT)  # a KeyboardInterrupt here keeps the lock held
        lock.release()
    return adjust(self)

cft.ThreadPoolExecutor._adjust_thread_count = adjust_with_signal
ROOT = Path.cwd() / "tree"
ROOT.mkdir()
for i in range(600):
    (ROOT / f"f{i}.txt").write_text(str(i))
"""

CASES = {
    # The small-file tier of an upload: every blob is a task of its pool.
    "upload_workspace": """
        class Client(ws.WorkspaceClient):
            def post_manifest(self, job_id, manifest):
                shas = [f["sha256"] for f in manifest["files"]]
                return {"put_urls": {s: "http://127.0.0.1:9/" + s for s in shas}, "upload_protocol": 2,
                        "multipart": {"enabled": True, "presign_endpoint": "/presign"}}
            def presign_blobs(self, endpoint, shas):
                return {"urls": {s: "http://127.0.0.1:9/" + s for s in shas}}
            def upload_blob_single(self, url, path, **kwargs):
                pass
            def complete_uploads(self, job_id):
                return {}

        built = ws.build_manifest(ws.Workspace(root=ROOT))
        with Client("http://127.0.0.1:9", "key") as client:
            ws.upload_workspace("job", built, client)
    """,
    # The hash pass through the namespace (a step rebound): a map over the pool.
    "build_manifest": """
        sha256_file = ws._sha256_file
        ws._sha256_file = lambda path: sha256_file(path)
        ws.build_manifest(ws.Workspace(root=ROOT))
    """,
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_inside_the_executors_lock_never_hangs(case, tmp_path):
    code = textwrap.dedent(INJECT) + textwrap.dedent(CASES[case]) + "\nprint('finished')\n"
    env = child_env(tmp_path, BRIVEL_CACHE_DIR=str(tmp_path / "cache"), PORTVEL_HASH_WORKERS="8")
    child = subprocess.Popen([sys.executable, "-c", code], env=env, cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail("the child hung after the Ctrl-C:\n" + err[-2000:])
    assert child.returncode == -signal.SIGINT, out + err
    assert "finished" not in out and err.rstrip().endswith("KeyboardInterrupt"), err


LOCK = type(threading.Lock())


@pytest.mark.timeout(120)
@pytest.mark.parametrize("pool", ["_transfer_http_client", "_api_http_client"])
def test_ctrl_c_as_a_request_takes_a_lock_leaves_the_pools_lock_free(cloud, pool):
    # The KeyboardInterrupt is raised where a signal handler would raise it: as the acquire of
    # the k-th lock that the request takes on the main thread returns, for each k in turn
    # until the request takes no more. The pool's own lock, which every later request and
    # response close of the pool waits for on every thread, must never be left held.
    import brivel.workspace as ws

    k = 0
    while True:
        k += 1
        client = ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10)
        http = getattr(client, pool)()
        taken = 0

        def ctrl_c(frame, event, arg):
            nonlocal taken
            if event == "c_return" and getattr(arg, "__name__", "") == "acquire" \
                    and isinstance(getattr(arg, "__self__", None), LOCK):
                taken += 1
                if taken == k:
                    raise KeyboardInterrupt

        sys.setprofile(ctrl_c)
        try:
            http.put(cloud.put_url("a" * 64), content=b"x")
            landed = False
        except KeyboardInterrupt:
            landed = True
        finally:
            sys.setprofile(None)
        lock = http._transport._pool._optional_thread_lock
        held = getattr(lock, "_lock", lock).locked()
        if not held:
            client.close()  # it would wait for the lock for ever
        assert not held, f"the pool's lock is held for good after a Ctrl-C at lock {k} of the request"
        if not landed:
            break
    assert k > 2
