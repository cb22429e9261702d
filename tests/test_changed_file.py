"""A file edited between build_manifest and upload_workspace is refused alike on every upload
road: one error that names the file and says it changed, found by the library's own read, so
that the file goes out at most once (no attempt that cannot succeed is made again), nothing is
stored under its hash, and nothing shown carries a presigned URL's signature."""

import logging
import os
import re

import pytest

import brivel.workspace as ws
from support.multipart import aged_tree
from support.signatures import assert_no_signature

pytestmark = pytest.mark.timeout(60)

KIB, MIB = 1024, 1 << 20

# Where big.bin goes, by its size and the plan: one PUT to a presigned URL with the
# checksum header, of a body read whole or streamed; one PUT to the plan's URL after a hash
# (the small-file tier without presigning, the legacy road); or the parts of a multipart
# upload.
ROADS = {
    "presigned, read whole": (40 * KIB, dict(threshold=8 * MIB)),
    "presigned, streamed": (3 * MIB + 5, dict(threshold=8 * MIB)),
    "plan's URL": (3 * MIB + 5, dict(threshold=8 * MIB, presign=False)),
    "legacy": (3 * MIB + 5, dict(protocol=1, multipart=False, presign=False)),
    "multipart": (3 * MIB + 5, dict(threshold=MIB, part_size=MIB)),
}

EDITS = {
    "same size": lambda data: data[:-100] + bytes(b ^ 0xFF for b in data[-100:]),
    "other size": lambda data: data + b"one more line\n",
}


@pytest.fixture
def sync(cloud, client, tmp_path, cache_dir, caplog):
    """sync(size, plan, edit): builds the manifest of a root holding small.txt and big.bin
    (`size` random bytes, last modified an hour ago, so that an edit shows in its times),
    applies `edit` to big.bin's bytes, and uploads with `plan`. Returns (path, record, the
    error raised)."""
    caplog.set_level(logging.DEBUG)

    def run(size, plan, edit):
        root, path = aged_tree(tmp_path, size)
        built = ws.build_manifest(ws.Workspace(root=root))
        (mf,) = [f for f in built.files if f.relpath == path.name]
        path.write_bytes(edit(path.read_bytes()))
        cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **plan)
        with pytest.raises(Exception) as e:
            ws.upload_workspace("j", built, client)
        return path, mf, e.value

    return run


def sent(cloud, sha):
    """The requests that carried the file, or a part of it."""
    return [r for r in cloud.requests_for("blob_put") if r.params["sha"] == sha] + cloud.requests_for("part_put")


def assert_refused(cloud, caplog, path, mf, err):
    assert isinstance(err, RuntimeError), repr(err)
    # The multipart road tells a new size without reading the file, the others hash it; a
    # body still going out stops at the first byte past its Content-Length.
    detail = (rf"expected sha256={mf.sha256[:12]}, got [0-9a-f]{{12}}|size \d+, expected {mf.size}"
              rf"|grew past its {mf.size} bytes while it was sent")
    assert re.fullmatch(rf"Local file {re.escape(str(path))} changed during upload \(({detail})\)", str(err))
    assert len(sent(cloud, mf.sha256)) <= 1
    assert mf.sha256 not in cloud.objects and mf.sha256 not in cloud.corrupt
    assert cloud.count("uploads_complete") == 0 and cloud.open_uploads() == []
    assert_no_signature(cloud, err, caplog.records)


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("road", ROADS)
def test_edited_after_the_manifest(cloud, caplog, sync, road, edit):
    size, plan = ROADS[road]
    path, mf, err = sync(size, plan, EDITS[edit])
    assert_refused(cloud, caplog, path, mf, err)
    if edit == "other size":  # told before any request: its size alone shows it
        assert sent(cloud, mf.sha256) == []


# Edits made while the body goes out, after its first chunk, to a file whose Content-Length
# was taken before: grown (appended to), shrunk, or rewritten in place.
WHILE_SENT = {
    "grown": lambda f, data: f.write(b"appended while it was sent\n"),
    "shrunk": lambda f, data: f.truncate(len(data) - MIB),
    "rewritten": lambda f, data: (f.seek(len(data) - 100), f.write(bytes(b ^ 0xFF for b in data[-100:]))),
}


@pytest.mark.parametrize("edit", WHILE_SENT)
def test_edited_while_it_is_sent(cloud, client, caplog, sync, monkeypatch, tmp_path, edit):
    path = tmp_path / "ws" / "big.bin"
    real = client._transfer_http_client()
    seen = {}

    class EditAfterTheFirstChunk:
        def put(self, url, *, content, headers):
            if isinstance(content, bytes):  # small.txt, read whole
                return real.put(url, content=content, headers=headers)

            def chunks():
                it = iter(content)
                yield next(it)
                with open(path, "r+b") as f:
                    f.seek(0, os.SEEK_END)
                    WHILE_SENT[edit](f, seen["data"])
                yield from it

            return real.put(url, content=chunks(), headers=headers)

    def as_built(data):
        seen["data"] = data
        return data

    monkeypatch.setattr(client, "_transfer_http_client", lambda: EditAfterTheFirstChunk())
    size, plan = ROADS["presigned, streamed"]
    path, mf, err = sync(size, plan, as_built)
    cloud.wait_for("blob_put", 2)  # the cut body's request may reach the double after the error
    assert_refused(cloud, caplog, path, mf, err)
    assert len(sent(cloud, mf.sha256)) == 1
