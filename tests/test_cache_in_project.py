"""The module's own cache directory inside the project: never part of the manifest."""

import os

import pytest

import brivel.workspace as ws
from support.manifest_helpers import step_by_step


def make_project(root):
    (root / "pkg").mkdir(parents=True)
    (root / "main.py").write_text("print('hi')\n")
    (root / "pkg" / "data.bin").write_bytes(os.urandom(100_000))  # a multipart upload
    return root


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road", ["native", "step"])
@pytest.mark.parametrize("named", ["plain", "through a link", "relative"])
def test_syncs_after_the_first_succeed_with_the_cache_inside_the_project(
        cloud, client, tmp_path, monkeypatch, road, named):
    # Any name but .brivel_cache: the cache's files (hash cache, upload journals) are
    # rewritten by the build and the upload while the upload reads the manifest's files.
    root = make_project(tmp_path / "proj")
    cache = root / ".cache" / "brivel"
    cache.mkdir(parents=True)
    if named == "through a link":
        (tmp_path / "link").symlink_to(cache)
        monkeypatch.setenv("BRIVEL_CACHE_DIR", str(tmp_path / "link"))
    elif named == "relative":
        monkeypatch.chdir(root)
        monkeypatch.setenv("BRIVEL_CACHE_DIR", ".cache/brivel")
    else:
        monkeypatch.setenv("BRIVEL_CACHE_DIR", str(cache))
    if road == "step":
        step_by_step(monkeypatch)
    spec = ws.Workspace(root=root, uploads=[ws.Upload(local=root / ".cache", to="/cache")])
    for sync in range(3):
        (root / "main.py").write_text(f"print({sync})\n")
        built = ws.build_manifest(spec)
        ws.upload_workspace(f"job-{sync}", built, client)
        assert sorted(f.relpath for f in built.files) == ["main.py", "pkg/data.bin"]
        assert built.total_size_bytes == len(f"print({sync})\n") + 100_000
    assert any((cache / "hashcache").iterdir())  # the cache was written all along


def test_the_walk_leaves_out_the_cache_under_any_base(tmp_path, monkeypatch):
    root = make_project(tmp_path / "proj")
    cache = root / "sub" / "cache dir"
    (cache / "hashcache").mkdir(parents=True)
    (cache / "hashcache" / "x.json").write_text("{}")
    (root / "sub" / "kept.txt").write_text("k")
    monkeypatch.setenv("BRIVEL_CACHE_DIR", str(cache))
    for base in ("", "up", "__mounts__/x"):
        walked = [rel for _, rel in ws._walk_tree(root / "sub", base_rel=base, ignore=[], follow_symlinks=False,
                                                  cap_bytes=None, accumulated=[0])]
        assert walked == [f"{base}/kept.txt" if base else "kept.txt"]
    # The cache directory walked itself is the caller's choice.
    walked = [rel for _, rel in ws._walk_tree(cache, base_rel="", ignore=[], follow_symlinks=False,
                                              cap_bytes=None, accumulated=[0])]
    assert walked == ["hashcache/x.json"]
