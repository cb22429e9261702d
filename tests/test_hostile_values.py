"""Values a C++ type cannot hold (lone surrogates, ints past 64 bits) get the interpreter's own
kinds of error, naming the argument, or the operation's own error; never a failed cast."""

import hashlib
import os
import sys
from dataclasses import dataclass

import pytest

import brivel.overflow as ov
import brivel.spillbox as sb
import brivel.workspace as ws

pytestmark = pytest.mark.timeout(60)

SURROGATE = "\ud800"
PART_RANGE = "Argument 'part_size' out of range (Python int too large to convert to C long long)"


@dataclass
class Target:
    cloud: object
    client: ws.WorkspaceClient
    path: object
    sha: str

    def multipart(self, part_size, **kw):
        return self.client.upload_blob_multipart(self.sha, self.path, 100, part_size, self.cloud.mp_endpoints("j"), **kw)

    def attempt(self, part_size):
        journal = self.path.with_name("journal.json")
        return self.client._multipart_attempt(self.sha, self.path, 100, part_size, self.cloud.mp_endpoints("j"), journal)


@pytest.fixture
def target(cloud, client, random_file):
    path, _, sha = random_file(100)
    return Target(cloud, client, path, sha)


@pytest.mark.parametrize("call, error, message", [
    # The changed-file message quotes the expected hash as given, first 12 characters.
    pytest.param(lambda t: t.client.upload_blob(t.cloud.put_url(t.sha), t.path, sha256=SURROGATE + "abc"),
                 RuntimeError, lambda t: f"Local file {t.path} changed during upload "
                                         f"(expected sha256={SURROGATE}abc, got {t.sha[:12]})", id="sha256-surrogate"),
    pytest.param(lambda t: t.client.upload_blob(t.cloud.put_url(t.sha), t.path, sha256=SURROGATE * 13),
                 RuntimeError, lambda t: f"(expected sha256={SURROGATE * 12}, got {t.sha[:12]})", id="sha256-surrogates"),
    pytest.param(lambda t: t.multipart(2**63), OverflowError, PART_RANGE, id="multipart-2**63"),
    pytest.param(lambda t: t.multipart(10**30), OverflowError, PART_RANGE, id="multipart-10**30"),
    pytest.param(lambda t: t.multipart(1e300), OverflowError, PART_RANGE, id="multipart-float"),
    pytest.param(lambda t: t.attempt(2**63), OverflowError, PART_RANGE, id="attempt-2**63"),
    pytest.param(lambda t: t.attempt(2**64), OverflowError, PART_RANGE, id="attempt-2**64"),
    # The part count divides by the part size: 0 is the division's error, a negative size is refused.
    pytest.param(lambda t: t.multipart(0), ZeroDivisionError, "division or modulo by zero", id="part_size-0"),
    pytest.param(lambda t: t.multipart(-2**70), ValueError, "part_size must be a positive byte count", id="part_size-negative"),
    pytest.param(lambda t: t.client.upload_blob_single(t.cloud.put_url(t.sha), t.path, **{SURROGATE: 1}),
                 TypeError, f"upload_blob_single() got an unexpected keyword argument '{SURROGATE}'", id="keyword-method"),
    pytest.param(lambda t: ws.matches_ignore("a", [], **{SURROGATE: 1}),
                 TypeError, f"matches_ignore() got an unexpected keyword argument '{SURROGATE}'", id="keyword-function"),
    pytest.param(lambda t: sb.estimate_arg_size(1, **{SURROGATE: 1}),
                 TypeError, f"estimate_arg_size() got an unexpected keyword argument '{SURROGATE}'", id="keyword-spillbox"),
    pytest.param(lambda t: ov._OverflowMonitor(False, 85.0, 1.0, None, None, **{SURROGATE: 1}),
                 TypeError, f"got an unexpected keyword argument '{SURROGATE}'", id="keyword-overflow"),
    pytest.param(lambda t: sb.DataOffloader(t.cloud.base, t.cloud.api_key)._upload_multipart_to_r2(b"abc", 2**63, 9.0, None),
                 OverflowError, "Argument 'size' out of range", id="data-multipart-size"),
])
def test_hostile_call(target, call, error, message):
    with pytest.raises(error) as e:
        call(target)
    expected = message(target) if callable(message) else message
    assert expected in str(e.value)
    assert target.cloud.count("blob_put") == 0 and target.cloud.count("mp_create") == 0


@pytest.mark.parametrize("concurrency", [2**63, -2**70])
def test_concurrency_past_64_bits_shares_the_budget(target, concurrency):
    # Any count beyond the range divides the memory budget as its end does: one part in flight.
    assert target.multipart(50, concurrency=concurrency) is None
    assert hashlib.sha256(target.cloud.objects[target.sha]).hexdigest() == target.sha


def test_profile_hook_takes_any_event_name(overflow_env):
    m = overflow_env.quiet()
    frame = sys._getframe()
    for event in (SURROGATE, "\udcff" * 64):
        assert m._profile_hook(frame, event, None) is None
    assert m._call_stack == []
    m._profile_hook(frame, "call", None)  # the hook still runs: a known event is recorded
    assert m._call_stack[-1]["name"] == "test_profile_hook_takes_any_event_name"


def test_a_plans_part_size_past_64_bits_is_the_uploads_own_error(cloud, client, tmp_path):
    (tmp_path / "big.bin").write_bytes(os.urandom(4096))
    built = ws.build_manifest(ws.Workspace(root=tmp_path))
    cloud.plan = lambda manifest, job: cloud.default_plan(manifest, job, threshold=1024, part_size=2**63)
    with pytest.raises(OverflowError, match=r"Argument 'part_size' out of range"):
        ws.upload_workspace("job-1", built, client)
    assert cloud.count("part_put") == 0
