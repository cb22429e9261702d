"""Several uploads of one content at once share its journal: they take turns, in one process
and across processes, and the later ones find the content stored or resume it."""

import concurrent.futures
import contextlib
import hashlib
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import pytest

import brivel.workspace as ws
from support import Reply
from support.fixtures import Forked, child_env, forks_with_threads
from support.manifest_helpers import make_tree
from support.multipart import NO_FLOCK, NO_FLOCK_POSSIBLE

pytestmark = pytest.mark.timeout(120)

KIB, MIB = 1024, 1 << 20
BIG, PART = 24 * MIB, MIB


@pytest.fixture
def finished_uploads_gone(cloud):
    """A completed upload is gone, as on a real store: its parts, presigns and a second
    completion are answered NoSuchUpload."""
    def gone(req, default):
        body = req.json if isinstance(req.json, dict) else {}
        upload = cloud.uploads.get(req.params.get("upload_id") or body.get("upload_id"))
        if upload is not None and upload.state == "completed":
            return Reply(404, body="<Error><Code>NoSuchUpload</Code></Error>",
                         headers={"Content-Type": "application/xml"})
        return default()
    for route in ("part_put", "mp_presign", "mp_complete"):
        cloud.handle(route, gone)


def no_more(cloud, route, n, timeout):
    """True when fewer than ``n`` ``route`` requests are answered within ``timeout``."""
    try:
        cloud.wait_for(route, n, timeout=timeout)
    except TimeoutError:
        return True
    return False


def failures(cloud):
    return [(r.route, r.status) for r in cloud.requests if r.status is None or r.status >= 400]


def test_threads_uploading_workspaces_that_share_a_file_take_turns(cloud, client, tmp_path, cache_dir,
                                                                   finished_uploads_gone):
    big = os.urandom(BIG)
    sha = hashlib.sha256(big).hexdigest()
    built = [ws.build_manifest(ws.Workspace(root=make_tree(str(tmp_path / f"ws{i}"),
                                                           {"big.bin": big, f"own{i}.py": f"n = {i}"})))
             for i in range(4)]
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, threshold=PART, part_size=PART)
    rounds = 3
    with concurrent.futures.ThreadPoolExecutor(4) as ex:
        for k in range(rounds):
            # Each round starts with the content missing, so that all four calls need it.
            cloud.objects.pop(sha, None)
            start = threading.Barrier(4)

            def call(i, k=k, start=start):
                start.wait(timeout=30)
                return ws.upload_workspace(f"j{k}-{i}", built[i], client)
            assert [f.result(timeout=60) for f in [ex.submit(call, i) for i in range(4)]] == [{"status": "ok"}] * 4
            assert cloud.objects[sha] == big
    assert failures(cloud) == [] and cloud.count("mp_abort") == 0
    # One upload per round, each part sent once; the others found the content stored.
    assert cloud.count("mp_complete") == rounds
    assert cloud.count("part_put") == rounds * BIG // PART
    assert not list((cache_dir / "uploads").iterdir())


def upload_in_thread(client, cloud, path, data, sha, job="j"):
    ex = concurrent.futures.ThreadPoolExecutor(1)
    fut = ex.submit(client.upload_blob_multipart, sha, path, len(data), KIB, cloud.mp_endpoints(job))
    ex.shutdown(wait=False)
    return fut


def test_a_second_caller_waits_and_starts_afresh_after_the_first_failed(cloud, client, random_file, cache_dir):
    path, data, sha = random_file(8 * KIB)
    first_id = None

    def refuse_first(req, default):  # every part of the first upload is refused, not retried
        if req.params["upload_id"] == first_id:
            return Reply(403, json={"detail": "part refused"})
        return default()
    cloud.handle("part_put", refuse_first)
    with cloud.hold("part_put") as gate:
        first = upload_in_thread(client, cloud, path, data, sha, "a")
        assert gate.arrived(1, timeout=30)  # its journal names its upload now
        first_id = gate.requests[0].params["upload_id"]
        second = upload_in_thread(client, cloud, path, data, sha, "b")
        # The second caller sends nothing while the first holds the content.
        assert no_more(cloud, "mp_presign", 2, 0.3)
        assert cloud.count("mp_create") == 1
        gate.release()
        with pytest.raises(httpx.HTTPStatusError, match="403"):
            first.result(timeout=30)
        assert second.result(timeout=30) is None
    creates = cloud.requests_for("mp_create")
    assert len(creates) == 2 and creates[1].seq > cloud.last("mp_abort").seq
    assert cloud.count("mp_abort") == 1 and cloud.objects[sha] == data
    assert not (cache_dir / "uploads" / f"{sha}.json").exists()


def test_a_second_caller_resumes_what_an_interrupted_first_left(cloud, client, random_file, cache_dir,
                                                                monkeypatch, set_const):
    path, data, sha = random_file(8 * KIB)
    set_const(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)  # one part at a time
    set_const(ws, "_UPLOAD_ADAPTIVE", False)
    real = ws.WorkspaceClient._put_part_bytes
    interrupted = []

    def put(self, url, body, **kw):  # part 3 of the first upload meets a Ctrl-C
        etag = real(self, url, body, **kw)
        if body == data[2 * KIB:3 * KIB] and not interrupted:
            interrupted.append(url)
            raise KeyboardInterrupt
        return etag
    monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
    with cloud.hold("part_put", match=lambda r: r.params["pn"] == "3") as gate:
        first = upload_in_thread(client, cloud, path, data, sha, "a")
        assert gate.arrived(1, timeout=30)  # parts 1 and 2 are in the journal
        second = upload_in_thread(client, cloud, path, data, sha, "b")
        assert no_more(cloud, "mp_presign", 2, 0.3)
        gate.release()
        with pytest.raises(KeyboardInterrupt):
            first.result(timeout=30)
        assert second.result(timeout=30) is None
    # The second call took the first one's upload over and sent only what it lacked.
    (upload_id,) = cloud.uploads
    assert cloud.count("mp_create") == 1 and cloud.count("mp_abort") == 0
    assert cloud.put_part_numbers(upload_id) == [1, 2, 3, 3, 4, 5, 6, 7, 8]
    assert cloud.last("mp_complete").json["upload_id"] == upload_id and cloud.objects[sha] == data
    assert not (cache_dir / "uploads" / f"{sha}.json").exists()


CHILD = textwrap.dedent("""
    import json, sys, threading, time
    from pathlib import Path
    import brivel.workspace as ws
    base, key, sha, path, size, eps, mode = json.loads(sys.argv[1])
    with ws.WorkspaceClient(base, key) as c:
        up = lambda: c.upload_blob_multipart(sha, Path(path), size, 1024, eps)
        if mode == "plain":
            print("calling", flush=True)
            up()
            print("done", flush=True)
            sys.exit(0)
        # mode "interrupt": a thread holds the content, the main thread waits for it.
        first = threading.Thread(target=up)
        first.start()
        print("calling", flush=True)
        sys.stdin.readline()  # the first thread's part reached the store
        try:
            up()
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        first.join()
        # Nothing stayed held: another thread gets the content at once and finds it stored.
        after = threading.Thread(target=up)
        after.start()
        after.join(30)
        print("after", after.is_alive(), flush=True)
""")


def start_child(cloud, cache_dir, tmp_path, path, data, sha, mode, job):
    env = child_env(tmp_path, BRIVEL_CACHE_DIR=str(cache_dir))
    argv = json.dumps([cloud.base, cloud.api_key, sha, str(path), len(data), cloud.mp_endpoints(job), mode])
    child = subprocess.Popen([sys.executable, "-c", CHILD, argv], env=env, cwd=tmp_path, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "calling"
    return child


def stored_by_one_upload(cloud, cache_dir, sha, data):
    """One upload sent each part once and completed; nothing failed, nothing was aborted."""
    assert cloud.count("part_put") == len(data) // KIB and cloud.count("mp_complete") == 1
    assert cloud.count("mp_abort") == 0 and failures(cloud) == []
    assert cloud.objects[sha] == data
    assert not list((cache_dir / "uploads").iterdir())


def finish(child):
    out, err = child.communicate(timeout=60)
    return child.returncode, out.split("\n"), err


def test_processes_uploading_one_content_take_turns(cloud, random_file, cache_dir, tmp_path):
    path, data, sha = random_file(8 * KIB)
    with cloud.hold("part_put") as gate:
        a = start_child(cloud, cache_dir, tmp_path, path, data, sha, "plain", "a")
        try:
            assert gate.arrived(1, timeout=60)
            b = start_child(cloud, cache_dir, tmp_path, path, data, sha, "plain", "b")
            try:
                # The second process waits on the journal's lock: it asks for nothing meanwhile.
                assert no_more(cloud, "mp_presign", 2, 0.5)
                assert cloud.count("mp_create") == 1
            finally:
                gate.release()
                code_b, out_b, err_b = finish(b)
        finally:
            gate.release()
            code_a, out_a, err_a = finish(a)
    assert (code_a, code_b) == (0, 0), err_a + err_b
    assert cloud.count("mp_create") == 2  # the second one answered that the content is stored
    stored_by_one_upload(cloud, cache_dir, sha, data)


def test_ctrl_c_ends_the_wait_for_the_content(cloud, random_file, cache_dir, tmp_path):
    path, data, sha = random_file(8 * KIB)
    with cloud.hold("part_put") as gate:
        child = start_child(cloud, cache_dir, tmp_path, path, data, sha, "interrupt", "a")
        try:
            assert gate.arrived(1, timeout=60)
            child.stdin.write("go\n")
            child.stdin.flush()
            assert no_more(cloud, "mp_presign", 2, 0.3)  # the main thread waits
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            line = child.stdout.readline().split()
            assert line[0] == "interrupted" and float(line[1]) - sent < 2.0
        finally:
            gate.release()
            code, out, err = finish(child)
    assert code == 0, err
    assert out[0] == "after False"
    stored_by_one_upload(cloud, cache_dir, sha, data)


CROSSED = textwrap.dedent("""
    import json, os, sys, threading, time
    from pathlib import Path
    import brivel.workspace as ws
    base, key, files, eps, hook = json.loads(os.environ["CROSSED"])
    hooked = {}
    meet = threading.Barrier(2, timeout=10)
    inside = threading.local()

    class Crossed(ws.WorkspaceClient):
        # The hook runs while the call holds its content's journal (the presign on a thread
        # of the call's pool); it first uploads the other content, once both calls are inside.
        def crossed(self, sha):
            if not getattr(inside, "hook", False):
                inside.hook = True
                meet.wait()
                (other,) = [f for f in files if f[0] != sha]
                self.upload_blob_multipart(other[0], Path(other[1]), other[2], 1024, eps)

        def multipart_create(self, endpoint, sha):
            if hook == "create":
                self.crossed(sha)
            return super().multipart_create(endpoint, sha)

        def multipart_presign_parts(self, endpoint, sha, *args, **kwargs):
            if hook == "presign" and not hooked.get(sha):
                hooked[sha] = True
                self.crossed(sha)
            return super().multipart_presign_parts(endpoint, sha, *args, **kwargs)

    with Crossed(base, key, timeout=10) as c:
        threads = [threading.Thread(target=c.upload_blob_multipart, args=(s, Path(p), n, 1024, eps))
                   for s, p, n in files]
        for t in threads:
            t.start()
        end = time.monotonic() + 10
        for t in threads:
            t.join(max(0, end - time.monotonic()))
        print([t.is_alive() for t in threads], flush=True)
        os._exit(0)
""")


@pytest.mark.parametrize("hook", ["create", "presign"])
def test_hooks_that_upload_each_others_content_inside_their_holds_both_end(cloud, random_file, run_python, hook):
    made = [random_file(4 * KIB, name) for name in ("a.bin", "b.bin")]
    files = [[sha, str(path), len(data)] for path, data, sha in made]
    args = json.dumps([cloud.base, cloud.api_key, files, cloud.mp_endpoints("j"), hook])
    done = run_python(CROSSED, env={"CROSSED": args})
    assert done.stdout.split("\n")[0] == "[False, False]", done.stderr
    assert all(cloud.objects[sha] == data for _, data, sha in made)


@pytest.mark.parametrize("outer", ["same-content", "another-content"],
                         ids=["nested-in-the-hold", "lock-held-by-another-process"])
def test_an_upload_without_the_hold_leaves_the_journal_to_its_holder(cloud, client, random_file, cache_dir,
                                                                     tmp_path, monkeypatch, finished_uploads_gone,
                                                                     outer):
    """A hook run inside a call's hold uploads a content whose hold it cannot take: the one
    its own call holds, or one whose lock another process holds. It goes on without the
    journal, which names the holder's upload: it makes its own upload, and the holder's
    parts, completion and journal stay the holder's."""
    path, data, sha = random_file(8 * KIB)
    real_presign, hooked = ws.WorkspaceClient.multipart_presign_parts, []

    def presign(self, endpoint, sha_, *args, **kwargs):  # the outer call's first, inside its hold
        if not hooked:
            hooked.append(sha_)
            self.upload_blob_multipart(sha, path, len(data), KIB, cloud.mp_endpoints("a"))
        return real_presign(self, endpoint, sha_, *args, **kwargs)
    monkeypatch.setattr(ws.WorkspaceClient, "multipart_presign_parts", presign)
    outer_file, gate, other = (path, data, sha), contextlib.nullcontext(), None
    if outer == "another-content":
        outer_file = random_file(4 * KIB, "outer.bin")
        # Another process holds the content: part 2 of its upload waits at the store.
        held = []
        gate = cloud.hold("part_put", match=lambda r: r.params["pn"] == "2" and not held and not held.append(r))
        other = start_child(cloud, cache_dir, tmp_path, path, data, sha, "plain", "b")
    with gate:
        try:
            if other:
                assert gate.arrived(1, timeout=60)
            o_path, o_data, o_sha = outer_file
            assert upload_in_thread(client, cloud, o_path, o_data, o_sha, "o").result(timeout=30) is None
        finally:
            if other:
                gate.release()
                code, _, err = finish(other)
                assert code == 0, err
    assert hooked
    assert failures(cloud) == [] and cloud.count("mp_abort") == 0
    assert cloud.objects[sha] == data and cloud.objects[outer_file[2]] == outer_file[1]
    # Each call completed an upload of its own.
    completed = [r.json["upload_id"] for r in cloud.requests_for("mp_complete")]
    assert len(completed) == len(set(completed)) == 3 - (other is None)
    assert not list((cache_dir / "uploads").iterdir())


def upload_from_new_client(cloud, path, data, sha, job):
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as c:
        c.upload_blob_multipart(sha, path, len(data), KIB, cloud.mp_endpoints(job))


def test_a_child_forked_during_an_upload_uploads_the_same_content(cloud, client, random_file, cache_dir):
    path, data, sha = random_file(8 * KIB)
    with cloud.hold("part_put") as gate:
        first = upload_in_thread(client, cloud, path, data, sha, "a")
        assert gate.arrived(1, timeout=30)  # another thread holds the content at the fork
        child = Forked(lambda release: upload_from_new_client(cloud, path, data, sha, "b"))
        try:
            gate.release()
            assert first.result(timeout=30) is None
        finally:
            # The child took its turn after the parent's upload, which it found stored.
            code = child.exit_code(timeout=10)
    assert code == 0
    assert cloud.count("mp_complete") == 1 and cloud.count("mp_create") == 2
    stored_by_one_upload(cloud, cache_dir, sha, data)


@pytest.mark.parametrize("interrupted", [False, True], ids=["completed", "interrupted"])
@pytest.mark.parametrize("forker", ["another-thread", "the-holder"])
def test_a_forked_child_holds_nothing_of_the_parent(cloud, client, random_file, cache_dir, tmp_path, monkeypatch,
                                                    interrupted, forker):
    """The parent's upload ends while the child lives on: the other uploads of the content
    go on at once. An interrupted upload leaves its journal, whose lock only a copy that
    the child kept could still hold: of another thread's hold, or of the forking thread's
    own (a hook of the call forks)."""
    path, data, sha = random_file(8 * KIB)
    if interrupted:
        real, calls = ws.WorkspaceClient._put_part_bytes, []

        def put(self, url, body, **kw):  # the first part that reaches the store meets a Ctrl-C
            etag = real(self, url, body, **kw)
            if not calls:
                calls.append(url)
                raise KeyboardInterrupt
            return etag
        monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
    forked = []
    if forker == "the-holder":
        real_create = ws.WorkspaceClient.multipart_create

        def create(self, endpoint, sha):  # the first call's hook, on the thread that holds the content
            if not forked:
                forked.append(Forked(lambda release: release()))  # lives on, doing nothing, till let go
            return real_create(self, endpoint, sha)
        monkeypatch.setattr(ws.WorkspaceClient, "multipart_create", create)
    with cloud.hold("part_put") as gate:
        first = upload_in_thread(client, cloud, path, data, sha, "a")
        assert gate.arrived(1, timeout=30)
        if not forked:
            forked.append(Forked(lambda release: release()))
        (child,) = forked
        try:
            other = start_child(cloud, cache_dir, tmp_path, path, data, sha, "plain", "b")
            try:
                assert no_more(cloud, "mp_presign", 2, 0.3)  # it waits for the parent's upload
                gate.release()
                if interrupted:
                    with pytest.raises(KeyboardInterrupt):
                        first.result(timeout=30)
                else:
                    assert first.result(timeout=30) is None
                # Neither the other process nor the parent's next upload waits for the child.
                _, err = other.communicate(timeout=10)
                assert other.returncode == 0, err
                assert upload_in_thread(client, cloud, path, data, sha, "c").result(timeout=10) is None
            finally:
                if other.poll() is None:
                    other.kill()
                    other.communicate()
        finally:
            child.let_go()
            code = child.exit_code(timeout=10)
    assert code == 0
    assert cloud.objects[sha] == data and cloud.count("mp_complete") == 1 and cloud.count("mp_abort") == 0
    assert not list((cache_dir / "uploads").iterdir())


@forks_with_threads
def test_a_child_forked_inside_the_hold_goes_on_without_the_lock_or_the_journal(cloud, random_file, cache_dir,
                                                                              client, monkeypatch):
    """A hook forks on the thread that holds the content, and the child goes on with the call
    while the parent's upload is interrupted: the child makes and completes its own upload,
    leaves the journal to the parent, and holds no lock; the parent's next upload resumes
    its own."""
    path, data, sha = random_file(8 * KIB)
    journal = cache_dir / "uploads" / f"{sha}.json"
    parent = os.getpid()
    ended_r, ended_w = os.pipe()  # the child's copy of the write end closes as it exits
    forked = []
    real_create, real_put = ws.WorkspaceClient.multipart_create, ws.WorkspaceClient._put_part_bytes

    def create(self, endpoint, sha):  # a hook of the call, on the thread that holds the content
        if not forked:
            forked.append(os.fork())
            if forked[0]:
                os.close(ended_w)
        return real_create(self, endpoint, sha)

    def put(self, url, body, **kw):  # the parent's first part that reaches the store meets a Ctrl-C
        etag = real_put(self, url, body, **kw)
        if os.getpid() == parent and len(forked) == 1:
            forked.append(url)
            raise KeyboardInterrupt
        return etag
    monkeypatch.setattr(ws.WorkspaceClient, "multipart_create", create)
    monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)

    def upload(c):
        code = 1
        try:
            c.upload_blob_multipart(sha, path, len(data), KIB, cloud.mp_endpoints("a"))
            code = 0
        finally:
            if os.getpid() != parent:  # the child ends with its call
                if code:
                    import traceback
                    traceback.print_exc()
                os._exit(code)

    # A client of its own, with no connection open at the fork. The child's completion waits
    # till the parent's upload was interrupted: till then, both uploads are open.
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as c, \
            concurrent.futures.ThreadPoolExecutor(1) as ex, cloud.hold("mp_complete") as gate:
        with pytest.raises(KeyboardInterrupt):
            ex.submit(upload, c).result(timeout=30)
        gate.release()
        ended, _, _ = select.select([ended_r], [], [], 10)
    if not ended:
        os.kill(forked[0], signal.SIGKILL)
    os.close(ended_r)
    _, status = os.waitpid(forked[0], 0)
    assert ended and os.waitstatus_to_exitcode(status) == 0
    (theirs,) = [u for u, up in cloud.uploads.items() if up.state == "completed"]  # the child's
    (ours,) = [u for u, up in cloud.uploads.items() if up.state == "open"]
    # The journal is the parent's, as its interrupted upload left it.
    assert json.loads(journal.read_text().splitlines()[0])["upload_id"] == ours
    assert upload_in_thread(client, cloud, path, data, sha, "c").result(timeout=10) is None
    assert cloud.last("mp_complete").json["upload_id"] == ours and cloud.count("mp_complete") == 2
    # Nothing was refused: only the part that the interrupt broke off has no answer.
    assert [f for f in failures(cloud) if f[1] is not None] == [] and cloud.count("mp_abort") == 0
    assert cloud.objects[sha] == data and not journal.exists()


LOCKLESS = NO_FLOCK + textwrap.dedent("""
    import json, os
    from pathlib import Path
    import brivel.workspace as ws
    base, key, sha, path, size, eps, part_size = json.loads(os.environ["LOCKLESS"])
    with ws.WorkspaceClient(base, key, timeout=10) as c:
        c.upload_blob_multipart(sha, Path(path), size, part_size, eps)
""")


@pytest.mark.skipif(not NO_FLOCK_POSSIBLE, reason="needs libseccomp")
@pytest.mark.parametrize("killed", [False, True], ids=["no-journal", "killed-during-the-create"])
def test_a_file_system_without_locks_leaves_no_empty_journal(cloud, random_file, cache_dir, tmp_path, run_python,
                                                              killed):
    """The lock's file is made before the lock is asked for: where the file system refuses
    the lock, an empty file names no upload and goes, whoever made it (a call killed while
    its create was answered left one)."""
    path, data, sha = random_file(8 * KIB)
    journal = cache_dir / "uploads" / f"{sha}.json"
    if killed:
        with cloud.hold("mp_create") as gate:
            child = start_child(cloud, cache_dir, tmp_path, path, data, sha, "plain", "a")
            try:
                assert gate.arrived(1, timeout=30)
                assert journal.stat().st_size == 0  # made to be locked
            finally:
                child.kill()
                child.communicate(timeout=30)
    cloud.objects[sha] = data  # stored: the create answers skip, and no journal is written
    done = upload_without_locks(cloud, run_python, cache_dir, path, data, sha, KIB)
    assert done.returncode == 0, done.stderr
    assert cloud.last("mp_create").status == 200
    assert not list((cache_dir / "uploads").iterdir())


def upload_without_locks(cloud, run_python, cache_dir, path, data, sha, part_size):
    """Uploads the file from a process whose flock calls all fail."""
    args = json.dumps([cloud.base, cloud.api_key, sha, str(path), len(data), cloud.mp_endpoints("b"), part_size])
    return run_python(LOCKLESS, env={"LOCKLESS": args, "BRIVEL_CACHE_DIR": str(cache_dir)})


@pytest.mark.skipif(not NO_FLOCK_POSSIBLE, reason="needs libseccomp")
def test_an_upload_without_the_journals_lock_leaves_the_journals_upload_alone(cloud, client, random_file, cache_dir,
                                                                             run_python):
    """A process that cannot lock the journal (its file system refuses flock) uploads the
    content in another part size while the journal's upload is being sent: that upload may
    be live, so it is neither aborted nor has its journal taken; the second upload goes on
    without the journal, and both end well."""
    path, data, sha = random_file(8 * KIB)
    journal = cache_dir / "uploads" / f"{sha}.json"
    ids = []

    def first_upload(req):  # the parts of the first upload wait at the store
        if not ids:
            ids.append(req.params["upload_id"])
        return req.params["upload_id"] == ids[0]
    with cloud.hold("part_put", match=first_upload) as gate:
        first = upload_in_thread(client, cloud, path, data, sha, "a")
        try:
            assert gate.arrived(1, timeout=30)  # its journal names its upload now
            live = gate.requests[0].params["upload_id"]
            done = upload_without_locks(cloud, run_python, cache_dir, path, data, sha, 2 * KIB)
            assert done.returncode == 0, done.stderr
            assert cloud.count("mp_abort") == 0 and cloud.objects[sha] == data
            assert json.loads(journal.read_text().splitlines()[0])["upload_id"] == live
        finally:
            gate.release()
        assert first.result(timeout=30) is None
    assert cloud.count("mp_abort") == 0 and cloud.count("mp_complete") == 2
    assert failures(cloud) == [] and cloud.open_uploads() == []
    assert not journal.exists()


@pytest.mark.skipif(not NO_FLOCK_POSSIBLE, reason="needs libseccomp")
def test_a_failed_upload_taken_over_without_the_journals_lock_stays_with_its_journal(cloud, random_file, cache_dir,
                                                                                    run_python, write_journal):
    """The process resumed the journal's upload without its lock, and its part is refused:
    another process may be sending that upload, so it is not aborted, and the journal that
    names it stays, for a later upload to resume or abort."""
    path, data, sha = random_file(8 * KIB)
    upload = cloud.create_upload(sha)
    etag = cloud.seed_part(upload, 1, data[:KIB])
    journal = write_journal(sha, {"upload_id": upload, "part_size": KIB, "checksum_parts": False},
                            [{"part": 1, "etag": etag, "checksum": None}])
    cloud.inject("part_put", status=403, times=None)
    done = upload_without_locks(cloud, run_python, cache_dir, path, data, sha, KIB)
    assert done.returncode != 0 and "403" in done.stderr
    assert cloud.requests_for("part_put")[0].params["upload_id"] == upload  # resumed
    assert cloud.count("mp_abort") == 0 and cloud.open_uploads() == [upload]
    assert json.loads(journal.read_text().splitlines()[0])["upload_id"] == upload
