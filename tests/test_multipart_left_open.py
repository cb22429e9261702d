"""A multipart upload that will not be resumed is aborted, so that it and its parts do not
stay open on the store: whether the next upload starts afresh because the file was touched,
its part plan changed or it changed while its parts were sent, or the store forgot it, or
the next sync of the file sends another content. A failed abort never fails the new upload,
and a Ctrl-C during the abort still ends the call with the interrupt."""

import fcntl
import hashlib
import json
import os
import signal
import textwrap
import threading
import time

import pytest

import brivel.workspace as ws
from support.fixtures import wait_until
from support.multipart import NO_FLOCK, NO_FLOCK_POSSIBLE, aged_tree, interrupted_at_completion

pytestmark = pytest.mark.timeout(120)

KIB, MIB = 1024, 1 << 20
# big.bin goes through the multipart engine in 3 parts (S3 takes no part under 5 MiB but the
# last), small.txt through the small-file tier.
SIZE = 11 * MIB
PART = 5 * MIB
PLAN = dict(threshold=64 * KIB, part_size=PART)


class Store:
    """The double's job API with its object store: its own, or moto in server mode."""

    def __init__(self, cloud, open_uploads, stored, put):
        self.cloud = cloud
        self.open_uploads = open_uploads  # ids of the uploads open in the object store
        self.stored = stored              # stored(sha): the object's bytes
        self.put = put                    # put(sha, data): stores an object, as another upload would


@pytest.fixture(params=["double", pytest.param("s3", marks=pytest.mark.s3)])
def store(request, cloud):
    if request.param == "double":
        return Store(cloud, cloud.open_uploads, lambda sha: cloud.objects[sha], cloud.objects.__setitem__)
    pytest.importorskip("moto.server")
    pytest.importorskip("boto3")
    s3_cloud = request.getfixturevalue("s3_cloud")
    s3, bucket = request.getfixturevalue("s3"), request.getfixturevalue("s3_bucket")

    def in_bucket():
        return [u["UploadId"] for u in s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])]

    def stored(sha):
        return s3.get_object(Bucket=bucket, Key=f"blob/{sha}")["Body"].read()

    def put(sha, data):
        s3.put_object(Bucket=bucket, Key=f"blob/{sha}", Body=data)
    return Store(s3_cloud, in_bucket, stored, put)


@pytest.fixture
def tree(tmp_path, cache_dir):
    return aged_tree(tmp_path, SIZE)


def plan_of(cloud, **kw):
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **{**PLAN, **kw})


def big_sha(built):
    (mf,) = [f for f in built.files if f.relpath == "big.bin"]
    return mf.sha256


def overwrite_in_place(path):
    with open(path, "r+b") as f:
        f.seek(SIZE // 2)
        f.write(os.urandom(100))


def upload_interrupted(monkeypatch, cloud, client, root):
    """Builds the tree at `root` and uploads it, interrupted once every part is stored.
    Returns (built, big.bin's hash, the id of its upload)."""
    built = ws.build_manifest(ws.Workspace(root=root))
    plan_of(cloud)
    interrupted_at_completion(monkeypatch, lambda: ws.upload_workspace("j", built, client))
    (first,) = cloud.uploads
    return built, big_sha(built), first


def interrupted_after_a_change(monkeypatch, client, send, big, *, at=3):
    """The file edited after the first part went out, then Ctrl-C at part `at`; `send()`
    makes the call. Returns the KeyboardInterrupt raised."""
    real_put = ws.WorkspaceClient._put_part_bytes
    calls = []

    def put(self, url, data, **kw):
        calls.append(url)
        if len(calls) == 2:
            overwrite_in_place(big)
        if len(calls) == at:
            raise KeyboardInterrupt("first")
        return real_put(self, url, data, **kw)

    with monkeypatch.context() as patch:
        patch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
        with pytest.raises(KeyboardInterrupt) as raised:
            send()
    return raised.value


ROADS = {
    # The file's times moved since the parts were sent: nothing vouches for them.
    "touched": dict(change=lambda big, cloud, first: os.utime(big), outcome="afresh"),
    "part size changed": dict(change=lambda big, cloud, first: plan_of(cloud, part_size=6 * MIB),
                              outcome="afresh"),
    "checksum mode changed": dict(change=lambda big, cloud, first: plan_of(cloud, checksum_parts=True),
                                  outcome="afresh"),
    # The store forgot the upload: its parts answer NoSuchUpload, and one fresh upload follows.
    "expired on the store": dict(change=lambda big, cloud, first: cloud.kill_upload(first),
                                 outcome="afresh"),
    "unchanged": dict(change=lambda big, cloud, first: None, outcome="resumed"),
}


@pytest.mark.parametrize("road", ROADS)
def test_upload_not_resumed_is_aborted(store, tree, monkeypatch, cache_dir, road):
    cloud, open_in_store = store.cloud, store.open_uploads
    root, big = tree
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        built, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
        assert open_in_store() == [first]  # the interrupt keeps it for a resume
        ROADS[road]["change"](big, cloud, first)
        ws.upload_workspace("j", built, client)
    assert hashlib.sha256(store.stored(sha)).hexdigest() == sha
    assert cloud.open_uploads() == [] and open_in_store() == []
    assert not (cache_dir / "uploads" / f"{sha}.json").exists()
    creates = cloud.requests_for("mp_create")
    if ROADS[road]["outcome"] == "resumed":
        assert len(creates) == 1 and cloud.count("mp_abort") == 0
        return
    assert len(creates) == 2
    (abort,) = [r for r in cloud.requests_for("mp_abort") if r.json["upload_id"] == first]
    assert abort.json["sha"] == sha
    if road != "expired on the store":
        assert abort.seq < creates[1].seq  # before a new upload takes the journal's place


def test_upload_of_a_file_changed_in_flight_is_aborted_at_the_interrupt(store, tree, monkeypatch, cache_dir):
    """The interrupt drops the journal, whose parts may mix two contents: its upload goes
    with it."""
    cloud, open_in_store = store.cloud, store.open_uploads
    root, big = tree
    built = ws.build_manifest(ws.Workspace(root=root))
    sha = big_sha(built)
    plan_of(cloud)
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        interrupted_after_a_change(monkeypatch, client, lambda: ws.upload_workspace("j", built, client,
                                                                                   max_workers=1), big)
        assert not (cache_dir / "uploads" / f"{sha}.json").exists()
        (first,) = cloud.uploads
        assert cloud.last("mp_abort").json == {"sha": sha, "upload_id": first}
        # The call does not wait long for the reply: the store may still be at it.
        assert wait_until(lambda: cloud.open_uploads() == [] and open_in_store() == [], timeout=30)
        # The edited content goes up under its own hash, for another job.
        built = ws.build_manifest(ws.Workspace(root=root))
        ws.upload_workspace("j2", built, client)
    assert store.stored(big_sha(built)) == big.read_bytes()
    assert cloud.open_uploads() == [] and open_in_store() == []


def journal_upload(cache_dir, sha):
    return json.loads((cache_dir / "uploads" / f"{sha}.json").read_text().splitlines()[0])["upload_id"]


@pytest.mark.parametrize("fault", [dict(status=500), dict(drop=True)], ids=["500", "connection dropped"])
def test_failed_abort_does_not_fail_the_new_upload(cloud, client, tree, monkeypatch, cache_dir, fault):
    root, big = tree
    built, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
    os.utime(big)
    cloud.inject("mp_abort", **fault)
    ws.upload_workspace("j", built, client)
    assert cloud.objects[sha] == big.read_bytes()
    assert cloud.count("mp_abort") == 1 and cloud.open_uploads() == [first]  # as best effort goes
    assert not (cache_dir / "uploads" / f"{sha}.json").exists()


@pytest.fixture
def sigint_once_held():
    """``sigint_once_held(gate)``: Ctrl-C to this process once a request held by ``gate`` has
    reached the double. It raises KeyboardInterrupt("second") until the test ends, and is
    ignored afterwards."""
    done = threading.Event()

    def handler(signum, frame):
        if not done.is_set():
            raise KeyboardInterrupt("second")
    previous = signal.signal(signal.SIGINT, handler)
    threads = []

    def start(gate):
        def run():
            if gate.arrived(timeout=30):
                os.kill(os.getpid(), signal.SIGINT)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        threads.append(thread)
        return thread
    yield start
    for thread in threads:
        thread.join(timeout=30)
    done.set()
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_during_the_abort_of_a_left_upload(cloud, client, tree, monkeypatch, cache_dir, sigint_once_held):
    """The abort before a new upload is interrupted: the call ends with the interrupt, creates
    nothing, and the journal still names the upload, which the next call aborts."""
    root, big = tree
    built, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
    os.utime(big)
    gate = cloud.hold("mp_abort")
    killer = sigint_once_held(gate)
    with pytest.raises(KeyboardInterrupt):
        ws.upload_workspace("j", built, client)
    killer.join(timeout=30)
    gate.release()
    assert cloud.count("mp_create") == 1 and journal_upload(cache_dir, sha) == first
    ws.upload_workspace("j", built, client)
    assert cloud.objects[sha] == big.read_bytes()
    assert cloud.open_uploads() == []


@pytest.mark.parametrize("moment", ["silent store", "second ctrl-c"])
def test_abort_at_an_interrupt_is_bounded(cloud, random_file, monkeypatch, cache_dir, set_const, sigint_once_held,
                                         moment):
    """The abort that an interrupt sends for a file changed in flight: a store that never
    answers holds the call for about a second, not the client's minute; a second Ctrl-C
    meanwhile leaves the first interrupt to be raised. The journal goes either way."""
    set_const(ws, "_UPLOAD_ADAPTIVE", False)
    set_const(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)  # part after part
    path, data, sha = random_file(4 * MIB)
    gate = cloud.hold("mp_abort")
    killer = sigint_once_held(gate) if moment == "second ctrl-c" else None
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=60) as client:
        def send():
            client.upload_blob_multipart(sha, path, len(data), MIB, cloud.mp_endpoints("j"))
        start = time.monotonic()
        raised = interrupted_after_a_change(monkeypatch, client, send, path)
        elapsed = time.monotonic() - start
    if killer:
        killer.join(timeout=30)
    assert gate.arrived(timeout=0)  # the abort was sent
    gate.release()
    assert raised.args == ("first",)
    assert elapsed < 20  # the client's time-out is 60 s
    assert not (cache_dir / "uploads" / f"{sha}.json").exists()


def test_an_interrupted_upload_that_no_journal_names_is_aborted(cloud, client, random_file, cache_dir, monkeypatch):
    """The call had no journal to use (its caller gave none, or another process holds it):
    nothing would ever resume its upload, which goes with the interrupt."""
    path, data, sha = random_file(4 * KIB)
    interrupted_at_completion(monkeypatch, lambda: client._multipart_attempt(
        sha, path, len(data), KIB, cloud.mp_endpoints("j"), None))
    (first,) = cloud.uploads
    assert cloud.last("mp_abort").json == {"sha": sha, "upload_id": first}
    assert wait_until(lambda: cloud.open_uploads() == [], timeout=30)
    assert not (cache_dir / "uploads").exists() or not list((cache_dir / "uploads").iterdir())


def journal_of(cache_dir, sha):
    return cache_dir / "uploads" / f"{sha}.json"


EDITS = {
    "edited": lambda store, big: overwrite_in_place(big),  # sent as a new multipart upload
    # The small-file tier sends it.
    "cut below the threshold": lambda store, big: big.write_bytes(os.urandom(KIB)),
    # Another upload stored the same content meanwhile: the sync sends nothing of it.
    "stored meanwhile": lambda store, big: store.put(hashlib.sha256(big.read_bytes()).hexdigest(),
                                                     big.read_bytes()),
}


@pytest.mark.parametrize("edit", EDITS)
def test_an_upload_left_for_content_the_next_sync_will_not_send_goes(store, tree, monkeypatch, cache_dir, edit):
    """Interrupt, edit, sync again: the journal of the old content records the file it was
    made for, and the next sync of the file, which will never send that content, aborts its
    upload before anything is sent, and removes the journal. So it does when the store has
    the content already."""
    cloud, open_in_store = store.cloud, store.open_uploads
    root, big = tree
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        _, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
        header = json.loads(journal_of(cache_dir, sha).read_text().splitlines()[0])
        EDITS[edit](store, big)
        built = ws.build_manifest(ws.Workspace(root=root))
        ws.upload_workspace("j2", built, client)
    assert store.stored(big_sha(built)) == big.read_bytes()
    assert cloud.open_uploads() == [] and open_in_store() == []
    assert not list((cache_dir / "uploads").iterdir())
    (abort,) = cloud.requests_for("mp_abort")
    assert abort.json == {"sha": sha, "upload_id": first}
    (posted,) = [r for r in cloud.requests_for("manifest") if r.params["job"] == "j2"]
    assert abort.seq == posted.seq + 1  # before anything of the sync is sent
    assert header.get("file", str(big)) == str(big)


def test_ctrl_c_during_the_abort_of_an_edited_files_upload(cloud, tree, monkeypatch, cache_dir, sigint_once_held):
    """The sync ends with the interrupt at once, having sent nothing, and the journal still
    names the upload, which the next sync aborts."""
    root, big = tree
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=60) as client:
        _, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
        overwrite_in_place(big)
        built = ws.build_manifest(ws.Workspace(root=root))
        gate = cloud.hold("mp_abort")
        killer = sigint_once_held(gate)
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            ws.upload_workspace("j2", built, client)
        elapsed = time.monotonic() - start
        killer.join(timeout=30)
        gate.release()
        assert elapsed < 20  # the client's time-out is 60 s
        sent = [r.route for r in cloud.requests if r.params.get("job") == "j2"]
        assert sent == ["manifest", "mp_abort"]
        assert json.loads(journal_of(cache_dir, sha).read_text().splitlines()[0])["upload_id"] == first
        ws.upload_workspace("j3", built, client)
    assert cloud.objects[big_sha(built)] == big.read_bytes()
    assert cloud.open_uploads() == [] and not list((cache_dir / "uploads").iterdir())


@pytest.mark.parametrize("fault, kept", [(dict(status=500), True), (dict(drop=True), True),
                                         (dict(status=404), False)],
                         ids=["500", "connection dropped", "404"])
def test_a_failed_abort_of_an_edited_files_upload_does_not_fail_the_sync(cloud, client, tree, monkeypatch, cache_dir,
                                                                        fault, kept):
    """An abort that gets no answer, or the server's failure, keeps the journal, and the next
    sync tries again; any other answer counts as the abort (the store knows no such upload),
    and the journal goes."""
    root, big = tree
    _, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
    overwrite_in_place(big)
    built = ws.build_manifest(ws.Workspace(root=root))
    cloud.inject("mp_abort", **fault)
    ws.upload_workspace("j2", built, client)
    assert cloud.objects[big_sha(built)] == big.read_bytes()
    assert cloud.count("mp_abort") == 1 and cloud.open_uploads() == [first]
    assert journal_of(cache_dir, sha).exists() == kept
    ws.upload_workspace("j3", built, client)
    assert cloud.count("mp_abort") == 1 + kept and cloud.open_uploads() == ([] if kept else [first])
    assert not list((cache_dir / "uploads").iterdir())


KEPT = {
    # big.bin is edited; copy.bin still holds the content that the journal names.
    "another file holds the content": dict(copy=True, change=overwrite_in_place),
    # The build hashes it again and finds the same content: the same bytes go to the same
    # upload, and the store checks the whole content's SHA-256 at its completion.
    "touched, then built again": dict(copy=False, change=os.utime),
}


@pytest.mark.parametrize("case", KEPT)
def test_an_upload_left_for_content_the_sync_still_holds_is_resumed(store, tree, monkeypatch, cache_dir, case):
    cloud, open_in_store = store.cloud, store.open_uploads
    root, big = tree
    if KEPT[case]["copy"]:
        (root / "copy.bin").write_bytes(big.read_bytes())
    with ws.WorkspaceClient(cloud.base, cloud.api_key, timeout=10) as client:
        _, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
        # The file that the journal records is the one changed.
        header = json.loads(journal_of(cache_dir, sha).read_text().splitlines()[0])
        KEPT[case]["change"](header.get("file", big))
        built = ws.build_manifest(ws.Workspace(root=root))
        ws.upload_workspace("j2", built, client)
    assert hashlib.sha256(store.stored(sha)).hexdigest() == sha
    assert cloud.count("mp_abort") == 0
    assert [r.json["upload_id"] for r in cloud.requests_for("mp_complete") if r.json["sha"] == sha] == [first]
    assert cloud.open_uploads() == [] and open_in_store() == []
    assert not list((cache_dir / "uploads").iterdir())


def test_a_journal_of_the_older_form_is_left_to_an_upload_of_its_content(cloud, client, tree, write_journal,
                                                                          cache_dir):
    """A journal that records no file was made before journals did: nothing tells which file
    it was made for, so a sync leaves it, and its content's next upload resumes it. A sync
    that holds its content, which the store has already, drops it."""
    root, big = tree
    data = os.urandom(SIZE)
    sha = hashlib.sha256(data).hexdigest()
    first = cloud.create_upload(sha)
    etag = cloud.seed_part(first, 1, data[:PART])
    write_journal(sha, {"upload_id": first, "part_size": PART, "checksum_parts": False},
                  [{"part": 1, "etag": etag, "checksum": None}])
    plan_of(cloud)
    ws.upload_workspace("j", ws.build_manifest(ws.Workspace(root=root)), client)
    assert cloud.count("mp_abort") == 0 and first in cloud.open_uploads()
    big.write_bytes(data)
    ws.upload_workspace("j2", ws.build_manifest(ws.Workspace(root=root)), client)
    assert cloud.objects[sha] == data and sorted(cloud.put_part_numbers(first)) == [2, 3]
    assert cloud.open_uploads() == [] and cloud.count("mp_abort") == 0
    assert not list((cache_dir / "uploads").iterdir())
    second = cloud.create_upload(sha)
    write_journal(sha, {"upload_id": second, "part_size": PART, "checksum_parts": False})
    ws.upload_workspace("j3", ws.build_manifest(ws.Workspace(root=root)), client)
    assert cloud.last("mp_abort").json == {"sha": sha, "upload_id": second}
    assert cloud.open_uploads() == [] and not list((cache_dir / "uploads").iterdir())


LOCKLESS_SYNC = NO_FLOCK + textwrap.dedent("""
    import json, os
    import brivel.workspace as ws
    base, key, root = json.loads(os.environ["LOCKLESS"])
    with ws.WorkspaceClient(base, key, timeout=10) as c:
        ws.upload_workspace("j2", ws.build_manifest(ws.Workspace(root=root)), c)
""")


def lockless_sync(cloud, root, run_python, cache_dir):
    if not NO_FLOCK_POSSIBLE:
        pytest.skip("needs libseccomp")
    done = run_python(LOCKLESS_SYNC, env={"LOCKLESS": json.dumps([cloud.base, cloud.api_key, str(root)]),
                                          "BRIVEL_CACHE_DIR": str(cache_dir)})
    assert done.returncode == 0, done.stderr


def locked_elsewhere(cloud, root, client, journal):
    with open(journal, "rb") as held:  # a lock of another open file, as another process's
        fcntl.flock(held, fcntl.LOCK_EX)
        ws.upload_workspace("j2", ws.build_manifest(ws.Workspace(root=root)), client)


@pytest.mark.parametrize("sync", [locked_elsewhere, lockless_sync],
                         ids=["held-by-another-process", "file-system-without-locks"])
def test_a_sync_leaves_an_upload_it_cannot_lock_the_journal_of(cloud, client, tree, monkeypatch, cache_dir,
                                                               run_python, sync):
    """The journal of the old content is in use, or may be: another process holds its lock,
    or the file system keeps no locks. The sync leaves the upload and its journal alone; the
    next one that can lock the journal aborts the upload."""
    root, big = tree
    _, sha, first = upload_interrupted(monkeypatch, cloud, client, root)
    journal = journal_of(cache_dir, sha)
    overwrite_in_place(big)
    if sync is lockless_sync:
        sync(cloud, root, run_python, cache_dir)
    else:
        sync(cloud, root, client, journal)
    assert cloud.count("mp_abort") == 0 and cloud.open_uploads() == [first]
    assert json.loads(journal.read_text().splitlines()[0])["upload_id"] == first
    ws.upload_workspace("j3", ws.build_manifest(ws.Workspace(root=root)), client)
    assert cloud.last("mp_abort").json == {"sha": sha, "upload_id": first}
    assert cloud.open_uploads() == [] and not journal.exists()
