"""A presigned URL's query is its signature: no error the library raises and no line of its
own logs shows it, whatever the store answers, on every road that sends or fetches through
one. The URL's path and the store's status are still told."""

import logging
import os

import httpx
import pytest

import brivel.spillbox as sb
import brivel.workspace as ws
from support import Reply
from support.manifest_helpers import built_from_files
from support.signatures import assert_no_signature, shown

pytestmark = pytest.mark.timeout(60)


def workspace_put(cloud, client, tmp_path, plan):
    built = built_from_files(tmp_path / "ws", {"data.bin": os.urandom(40_000)})
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, **plan)
    ws.upload_workspace("j", built, client)


def single_put(cloud, client, tmp_path):
    cloud.inject("blob_put", status=403, times=None)
    workspace_put(cloud, client, tmp_path, dict(threshold=1 << 20))


def part_put(cloud, client, tmp_path):
    cloud.inject("part_put", status=403, times=None)
    workspace_put(cloud, client, tmp_path, dict(threshold=1000, part_size=16 * 1024))


def download(cloud, client, tmp_path):
    cloud.add_output("out.bin", b"x" * 100, save_to="out.bin", relpath="out.bin")
    cloud.inject("obj_get", status=403, times=None)
    client.download_artifact_to_file(cloud.get_url("out.bin"), tmp_path / "out.bin")


def download_redirected(cloud, client, tmp_path):
    # Not followed: the status error names where it points, signed too.
    cloud.add_output("out.bin", b"x" * 100, save_to="out.bin", relpath="out.bin")
    cloud.inject("obj_get", status=302, headers={"Location": cloud.get_url("elsewhere")}, times=None)
    client.download_artifact(cloud.get_url("out.bin"))


def offload_direct(cloud, client, tmp_path):
    # Each path that fails hands over to the next, and says why in a debug line.
    cloud.inject("data_put", status=403, times=None)
    sb.DataOffloader(cloud.base, cloud.api_key, 1000)._upload_direct_to_r2(b"hello", 5, 9.0, None)


def offload_parts(cloud, client, tmp_path):
    cloud.inject("part_put", status=403, times=None)
    sb.DataOffloader(cloud.base, cloud.api_key, 1000)._upload_multipart_to_r2(os.urandom(3000), 3000, 9.0, None)


def offloaded_fetch(cloud, client, tmp_path):
    # The data API sends the fetch on to a signed store URL, whose object is gone.
    off = sb.DataOffloader(cloud.base, cloud.api_key, 1000)
    wrapper, args, kwargs, _ = off.offload_large_args(lambda a: a, (os.urandom(2000),), {})
    cloud.handle("data_get", lambda req, default: Reply(302, headers={"Location": cloud.data_put_url("gone")}))
    wrapper(*args, **kwargs)


ROADS = {
    "single PUT": (single_put, "/store/blob/"),
    "part PUT": (part_put, "/store/part/"),
    "download": (download, "/store/obj/out.bin"),
    "download, redirected": (download_redirected, "/store/obj/elsewhere"),
    "offload, direct PUT": (offload_direct, "/store/data/"),
    "offload, part PUT": (offload_parts, "/store/part/"),
    "offloaded argument fetched": (offloaded_fetch, "/store/data/gone"),
}


@pytest.mark.parametrize("road", ROADS)
def test_no_signature_in_errors_or_logs(cloud, client, tmp_path, caplog, road, no_backoff):
    caplog.set_level(logging.DEBUG)
    run, path = ROADS[road]
    err = None
    try:
        run(cloud, client, tmp_path)
    except httpx.HTTPStatusError as e:
        err = e
    assert_no_signature(cloud, err, caplog.records)
    # What the store said, and where, is still told.
    told = [t for t in shown(err, caplog.records) if path in t]
    assert told and any(code in told[0] for code in ("403", "404", "302")), shown(err, caplog.records)
    if err is not None:  # the error is still the HTTP client's, with the reply it carries
        assert "sig=" in str(err.request.url)


def test_url_without_query_keeps_scheme_host_and_path(cloud, client):
    cloud.inject("obj_get", status=404)
    url = cloud.get_url("missing") + "#part"
    with pytest.raises(httpx.HTTPStatusError) as e:
        client.download_artifact(url)
    assert f"for url '{cloud.base}/store/obj/missing'" in str(e.value)
