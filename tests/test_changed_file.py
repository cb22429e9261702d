"""A file edited between build_manifest and upload_workspace is refused alike on every upload
road: one error that names the file and says it changed, found by the library's own read, so
that the file goes out at most once (no attempt that cannot succeed is made again), nothing is
stored under its hash, and nothing shown carries a presigned URL's signature."""

import hashlib
import logging
import os
import re

import httpx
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


# A streamed body with the checksum header is hashed by the store alone as it goes out; a
# refusal that the retry rule would answer by sending it again (a 400, the store's checksum
# mismatch among them; a 403 that says the URL expired) has the file hashed once first: a
# changed file is told then, and an unchanged one goes to a fresh URL as before. Other
# refusals are raised as they are, without reading the file again.
REFUSED = {
    "400, unchanged": ("bare400", False, 1),
    "403 expired, unchanged": ("expired", False, 1),
    "403 expired, changed": ("expired", True, 1),
    "403 denied": ("denied", False, 0),
}


@pytest.mark.parametrize("case", REFUSED)
def test_store_refusal_of_a_streamed_body(cloud, client, tmp_path, monkeypatch, no_backoff, case):
    preset, edit, hashes = REFUSED[case]
    path = tmp_path / "big.bin"
    data = os.urandom(3 * MIB + 5)
    path.write_bytes(data)
    sha = hashlib.sha256(data).hexdigest()
    if edit:
        path.write_bytes(EDITS["same size"](data))
    hashed = []
    real = ws._sha256_file
    monkeypatch.setattr(ws, "_sha256_file", lambda p: hashed.append(p) or real(p))
    cloud.expiry_reply = preset

    def send():
        client.upload_blob_single(cloud.put_url(sha, expired=True), path,
                                  checksum_b64=ws._sha256_to_checksum_b64(sha), remint=lambda: cloud.put_url(sha))

    err = None
    if edit or preset == "denied":
        with pytest.raises(Exception) as e:
            send()
        err = e.value
    else:
        send()
    assert len(hashed) == hashes
    puts = cloud.requests_for("blob_put")
    if edit:
        assert isinstance(err, RuntimeError) and len(puts) == 1, repr(err)
        assert str(err).startswith(f"Local file {path} changed during upload (expected sha256={sha[:12]}, got ")
        assert sha not in cloud.objects
    elif preset == "denied":
        assert isinstance(err, httpx.HTTPStatusError) and err.response.status_code == 403 and len(puts) == 1
    else:
        assert [r.status for r in puts] == [400 if preset == "bare400" else 403, 200]
        assert cloud.objects[sha] == data
