"""A file that changed since its manifest was built is never stored under the manifest's
hash: the multipart road refuses it, as the single PUT and the small-file road do, before
anything is stored; a file still as the build saw it is not read again for the check."""

import hashlib
import os

import pytest

import brivel.workspace as ws
from support.manifest_helpers import built_from_files
from support.multipart import aged_tree, interrupted_at_completion

pytestmark = pytest.mark.timeout(60)

KIB, MIB = 1024, 1 << 20
# big.bin goes through the multipart engine in 8 parts, small.txt through the small-file tier.
SIZE = 2 * MIB
PLAN = dict(threshold=8 * KIB, part_size=SIZE // 8)


def plan_of(cloud, **kw):
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **{**PLAN, **kw})


@pytest.fixture(params=[SIZE, 64 * KIB], ids=["large", "small"])
def size(request):
    """A record of a large file keeps the signature it was hashed under; a smaller one is
    checked by its content."""
    return request.param


@pytest.fixture
def tree(tmp_path, cache_dir, size):
    """A root with small.txt and big.bin, whose mtime lies an hour back: an edit made now
    cannot leave it as it was."""
    return aged_tree(tmp_path, size)


def big_record(built):
    (mf,) = [f for f in built.files if f.relpath == "big.bin"]
    return mf


def later_ctime(path):
    """Waits until a change made now gives `path` another ctime than it has: file times come
    from a clock that moves in steps of a few milliseconds."""
    before = os.stat(path).st_ctime_ns
    probe = path.with_name(".probe")
    probe.write_bytes(b"")
    while os.stat(probe).st_ctime_ns == before:
        os.utime(probe)
    probe.unlink()


def edited(data):
    mid = len(data) // 2
    return data[:mid] + bytes(b ^ 0xFF for b in data[mid:mid + 100]) + data[mid + 100:]


def overwrite_in_place(path):
    data = path.read_bytes()
    with open(path, "r+b") as f:
        f.seek(len(data) // 2)
        f.write(edited(data)[len(data) // 2:len(data) // 2 + 100])


def overwrite_keeping_mtime(path):
    """As tools that keep a file's times do: only the ctime tells."""
    st = os.stat(path)
    later_ctime(path)
    overwrite_in_place(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def replace_by_rename(path):
    st = os.stat(path)
    new = path.with_name(path.name + ".new")
    new.write_bytes(edited(path.read_bytes()))
    os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(new, path)


CHANGES = {
    "overwritten in place": overwrite_in_place,
    "overwritten, mtime put back": overwrite_keeping_mtime,
    "replaced by rename": replace_by_rename,
}


def assert_refused(cloud, client, built, mf, left_open=()):
    with pytest.raises(RuntimeError, match=rf"^Local file .*big\.bin changed during upload "
                                           rf"\(expected sha256={mf.sha256[:12]}, got "):
        ws.upload_workspace("j", built, client)
    assert mf.sha256 not in cloud.objects and mf.sha256 not in cloud.corrupt
    assert cloud.count("mp_complete") == 0 and cloud.count("uploads_complete") == 0
    assert cloud.open_uploads() == list(left_open)  # none made for it, or aborted


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("checksum_parts", [False, True], ids=["multipart", "checksum_parts"])
def test_changed_since_the_manifest_is_refused(cloud, client, tree, size, change, checksum_parts):
    root, big = tree
    built = ws.build_manifest(ws.Workspace(root=root))
    mf = big_record(built)
    CHANGES[change](big)
    assert big.stat().st_size == size
    plan_of(cloud, checksum_parts=checksum_parts)
    assert_refused(cloud, client, built, mf)
    assert cloud.count("part_put") == 0


@pytest.mark.parametrize("checksum_parts", [False, True], ids=["multipart", "checksum_parts"])
def test_record_made_by_hand_is_checked_by_its_content(cloud, client, tmp_path, cache_dir, checksum_parts):
    """A record the build did not make says nothing of its file's times: its content is."""
    data = os.urandom(SIZE)
    built = built_from_files(tmp_path / "ws", {"small.txt": b"small\n", "big.bin": data})
    mf = big_record(built)
    overwrite_in_place(mf.local_path)
    plan_of(cloud, checksum_parts=checksum_parts)
    assert_refused(cloud, client, built, mf)


@pytest.mark.parametrize("size", [SIZE], ids=["large"])
def test_unchanged_file_is_not_read_again_for_the_check(cloud, client, tree, monkeypatch):
    root, big = tree
    built = ws.build_manifest(ws.Workspace(root=root))
    hashed = []
    real = ws._sha256_file
    monkeypatch.setattr(ws, "_sha256_file", lambda p: hashed.append(p) or real(p))
    plan_of(cloud)
    ws.upload_workspace("j", built, client)
    assert cloud.objects[big_record(built).sha256] == big.read_bytes()
    assert hashed == []


@pytest.mark.parametrize("checksum_parts", [False, True], ids=["multipart", "checksum_parts"])
def test_touched_file_with_the_same_bytes_is_stored(cloud, client, tree, checksum_parts):
    """Times alone moved: the content still has the manifest's hash, as the other roads find."""
    root, big = tree
    built = ws.build_manifest(ws.Workspace(root=root))
    os.utime(big)
    plan_of(cloud, checksum_parts=checksum_parts)
    assert ws.upload_workspace("j", built, client) is not None
    assert cloud.objects[big_record(built).sha256] == big.read_bytes()


@pytest.mark.parametrize("change, outcome", [
    (None, "resumed"),                   # the parts already stored are not sent again
    # The record's signature moved: nothing vouches for the parts stored before (a record
    # that keeps none has its content checked, and its journal holds only what the attempts
    # read from a file that did not change while they ran).
    ("touched", {"large": "sent afresh", "small": "resumed"}),
    ("overwritten in place", "refused"),
    ("replaced by rename", "refused"),
])
@pytest.mark.parametrize("checksum_parts", [False, True], ids=["multipart", "checksum_parts"])
def test_upload_resumed_after_the_file_changed(cloud, client, tree, monkeypatch, size, checksum_parts, change,
                                               outcome):
    if isinstance(outcome, dict):
        outcome = outcome["large" if size == SIZE else "small"]
    root, big = tree
    built = ws.build_manifest(ws.Workspace(root=root))
    mf = big_record(built)
    plan_of(cloud, checksum_parts=checksum_parts)
    interrupted_at_completion(monkeypatch, lambda: ws.upload_workspace("j", built, client))
    (first,) = cloud.uploads
    sent = cloud.count("part_put")
    assert sent == -(-big.stat().st_size // PLAN["part_size"])
    if change == "touched":
        os.utime(big)
    elif change:
        CHANGES[change](big)
    if outcome == "refused":
        assert_refused(cloud, client, built, mf, left_open=[first])  # the interrupt's
        assert cloud.count("part_put") == sent
        return
    ws.upload_workspace("j", built, client)
    assert hashlib.sha256(cloud.objects[mf.sha256]).hexdigest() == mf.sha256
    if outcome == "resumed":
        assert list(cloud.uploads) == [first] and cloud.count("part_put") == sent
    else:
        assert len(cloud.uploads) == 2 and cloud.count("part_put") == 2 * sent


@pytest.mark.parametrize("size", [SIZE], ids=["large"])
@pytest.mark.parametrize("checksum_parts", [False, True], ids=["multipart", "checksum_parts"])
def test_interrupt_after_the_file_changed_leaves_no_journal(cloud, client, tree, monkeypatch, set_const,
                                                            cache_dir, checksum_parts):
    """Parts read after a change may be in the journal that an interrupt leaves: a later
    upload of content with the same hash must not take them over."""
    set_const(ws, "_UPLOAD_ADAPTIVE", False)
    set_const(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)  # part after part
    root, big = tree
    original = big.read_bytes()
    built = ws.build_manifest(ws.Workspace(root=root))
    mf = big_record(built)
    plan_of(cloud, checksum_parts=checksum_parts)
    real_put = ws.WorkspaceClient._put_part_bytes
    calls = []

    def put(self, url, data, **kw):
        calls.append(url)
        if len(calls) == 2:
            overwrite_in_place(big)  # parts 3 on are read from the edited file
        if len(calls) == 5:
            raise KeyboardInterrupt
        return real_put(self, url, data, **kw)

    with monkeypatch.context() as patch:
        patch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
        with pytest.raises(KeyboardInterrupt):
            ws.upload_workspace("j", built, client, max_workers=1)
    assert not (cache_dir / "uploads" / f"{mf.sha256}.json").exists()
    # The content put back, the same hash is built again, under a new signature.
    later_ctime(big)
    big.write_bytes(original)
    built = ws.build_manifest(ws.Workspace(root=root))
    assert big_record(built).sha256 == mf.sha256
    ws.upload_workspace("j", built, client)
    assert cloud.objects[mf.sha256] == original and mf.sha256 not in cloud.corrupt
    assert len(cloud.uploads) == 2
