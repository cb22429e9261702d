"""A project file replaced by a symbolic link to a file outside the project, after the build
found it and before its bytes are read, never brings the outside bytes in: the build leaves
the file out with its warning, and an upload refuses it as a changed file. Nothing of the
outside file is listed, sent or stored, on any road."""

import hashlib
import logging
import os
import threading

import pytest

import brivel.workspace as ws
from support.leases import lease_holder
from support.manifest_helpers import make_tree, step_by_step

pytestmark = pytest.mark.timeout(60)

KIB, MIB = 1024, 1 << 20
REPLACED = "replaced since it was found (a link or another file)"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def swap_for_link(path, target):
    """Puts a symbolic link to `target` in the place of `path`, in one rename."""
    link = path.with_name(path.name + ".link")
    os.symlink(target, link)
    os.replace(link, path)


def leaked(cloud, secret):
    """The requests whose body is a piece of `secret`, and the stored objects that hold it."""
    sent = [r.route for r in cloud.requests if len(r.body) >= 16 and r.body in secret]
    stored = [k for k, v in {**cloud.objects, **cloud.corrupt}.items() if len(v) >= 16 and v in secret]
    return sent + stored


@pytest.fixture
def secret(tmp_path):
    """A file outside the project, and its bytes."""
    data = b"outside the project: " + os.urandom(300 * KIB)
    path = tmp_path / "outside" / "secret.bin"
    path.parent.mkdir()
    path.write_bytes(data)
    return path, data


def assert_left_out(built, caplog, root, secret_data):
    path = root.resolve() / "sub" / "x.txt"
    assert [f.relpath for f in built.files] == ["a.txt"]
    assert built.total_size_bytes == sum(f.size for f in built.files)
    assert sha(secret_data) not in str(built.to_manifest_dict())
    assert f"Skipping unreadable {path}: {REPLACED}" in caplog.messages


@pytest.mark.parametrize("road", ["native", "step"])
def test_build_leaves_out_a_link_swapped_in_before_the_hash(cloud, client, tmp_path, cache_dir, monkeypatch,
                                                            caplog, secret, road):
    # One hash worker takes a.txt, then sub/x.txt (a directory's files come before what lies
    # below it). a.txt is under a lease: its open waits until the holder gives it up, and the
    # holder, told of the wait, first swaps sub/x.txt for a link to a file outside. The walk
    # found sub/x.txt as a file of its own; its hash must read neither the link nor what it
    # leads to, and the upload that follows sends none of it.
    secret_path, secret_data = secret
    root = make_tree(tmp_path / "proj", {"a.txt": "first", "sub/x.txt": "inside"})
    if road == "step":
        step_by_step(monkeypatch)
    monkeypatch.setattr(ws, "UPLOAD_HASH_WORKERS", 1)
    holder = lease_holder(root / "a.txt", until_told=True)
    try:
        state = holder.stdout.readline().strip()
        if state != "leased":
            pytest.skip(f"no lease here: {state}")

        def swap_when_the_hash_waits():
            if holder.stdout.readline().strip() == "broken":
                swap_for_link(root / "sub" / "x.txt", secret_path)
            holder.stdin.write("go\n")
            holder.stdin.flush()

        swapper = threading.Thread(target=swap_when_the_hash_waits, daemon=True)
        swapper.start()
        with caplog.at_level(logging.WARNING, logger="brivel.workspace"):
            built = ws.build_manifest(ws.Workspace(root=root))
        swapper.join(10)
    finally:
        holder.kill()
        holder.wait(10)
        holder.stdin.close()
        holder.stdout.close()
    assert os.path.islink(root / "sub" / "x.txt")  # the swap happened
    assert_left_out(built, caplog, root, secret_data)
    ws.upload_workspace("j", built, client)
    assert leaked(cloud, secret_data) == []


def test_step_build_leaves_out_a_link_swapped_in_after_the_walk(tmp_path, cache_dir, monkeypatch, caplog, secret):
    # Step by step the files are stat'ed after the walks: a link swapped in since the walk,
    # which follows no link, is not followed to the file outside.
    secret_path, secret_data = secret
    root = make_tree(tmp_path / "proj", {"a.txt": "first", "sub/x.txt": "inside"})
    walk = ws._walk_tree

    def walk_then_swap(*args, **kwargs):
        yield from walk(*args, **kwargs)
        swap_for_link(root / "sub" / "x.txt", secret_path)

    monkeypatch.setattr(ws, "_walk_tree", walk_then_swap)
    with caplog.at_level(logging.WARNING, logger="brivel.workspace"):
        built = ws.build_manifest(ws.Workspace(root=root))
    assert_left_out(built, caplog, root, secret_data)


def test_a_walk_that_follows_links_still_lists_its_links(tmp_path, cache_dir, secret):
    """Guard: a link an Upload's walk follows is read through it, as before."""
    secret_path, secret_data = secret
    extra = tmp_path / "extra"
    extra.mkdir()
    os.symlink(secret_path, extra / "linked.bin")
    built = ws.build_manifest(ws.Workspace(root=None, uploads=[ws.Upload(local=extra, follow_symlinks=True)]))
    assert [(f.relpath, f.sha256) for f in built.files] == [("extra/linked.bin", sha(secret_data))]


# ---- uploads ---------------------------------------------------------------------------------

ROADS = {
    # (plan, file): the presigned single PUT, read whole or streamed; the single PUT without a
    # presign endpoint (whose hash check finds the change before sending: a guard); the parts
    # of a multipart upload, plain and with part checksums.
    "single PUT, small": (dict(threshold=4 * MIB), "small.txt"),
    "single PUT, streamed": (dict(threshold=4 * MIB), "mid.bin"),
    "single PUT, unsigned": (dict(threshold=4 * MIB, presign=False), "mid.bin"),
    "multipart": (dict(threshold=64 * KIB, part_size=256 * KIB), "big.bin"),
    "multipart, checksums": (dict(threshold=64 * KIB, part_size=256 * KIB, checksum_parts=True), "big.bin"),
}


@pytest.fixture
def project(tmp_path, cache_dir):
    root = make_tree(tmp_path / "proj", {"small.txt": b"s" * 100, "mid.bin": os.urandom(300 * KIB),
                                         "big.bin": os.urandom(2 * MIB)})
    return root


# A single PUT reads its file once; a multipart upload reads it again for each part.
SWAPS = [(road, "before the upload") for road in ROADS] + [
    (road, "while it is sent") for road in ROADS if road.startswith("multipart")]


@pytest.mark.parametrize("road, when", SWAPS)
def test_upload_refuses_a_link_swapped_in_since_the_build(cloud, client, project, tmp_path, monkeypatch, set_const,
                                                          road, when):
    plan, name = ROADS[road]
    target = project / name
    data = b"outside the project: " + os.urandom(target.stat().st_size - 21)
    outside = tmp_path / "outside.bin"
    outside.write_bytes(data)  # of the same size: only what the file is tells it apart
    built = ws.build_manifest(ws.Workspace(root=project))
    (mf,) = [f for f in built.files if f.relpath == name]
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **plan)
    if when == "before the upload":
        swap_for_link(target, outside)
    else:
        set_const(ws, "_UPLOAD_ADAPTIVE", False)
        set_const(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)  # part after part
        real_put = ws.WorkspaceClient._put_part_bytes
        calls = []

        def put(self, url, body, **kw):
            calls.append(url)
            if len(calls) == 1:
                swap_for_link(target, outside)  # part 2 on would be read through the link
            return real_put(self, url, body, **kw)

        monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)
    with pytest.raises(RuntimeError, match=rf"^Local file .*{name} changed during upload"):
        ws.upload_workspace("j", built, client, max_workers=1)
    assert leaked(cloud, data) == []
    assert mf.sha256 not in cloud.objects and cloud.count("uploads_complete") == 0
    assert cloud.open_uploads() == []


@pytest.mark.parametrize("road", ["single PUT, small", "multipart"])
def test_upload_follows_a_link_the_build_followed(cloud, client, tmp_path, cache_dir, road):
    """Guard: a file an Upload's walk reached through a link is uploaded through it."""
    plan, _ = ROADS[road]
    data = os.urandom(100 if "single" in road else 2 * MIB)
    target = tmp_path / "target.bin"
    target.write_bytes(data)
    extra = tmp_path / "extra"
    extra.mkdir()
    os.symlink(target, extra / "linked.bin")
    built = ws.build_manifest(ws.Workspace(root=None, uploads=[ws.Upload(local=extra, follow_symlinks=True)]))
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **plan)
    ws.upload_workspace("j", built, client)
    assert cloud.objects[sha(data)] == data
