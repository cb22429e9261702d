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
    # The cache directory walked itself: its own folders are left out all the same.
    walked = [rel for _, rel in ws._walk_tree(cache, base_rel="", ignore=[], follow_symlinks=False,
                                              cap_bytes=None, accumulated=[0])]
    assert walked == []


def walked(top, base="", follow=False):
    return sorted(rel for _, rel in ws._walk_tree(top, base_rel=base, ignore=[], follow_symlinks=follow,
                                                  cap_bytes=None, accumulated=[0]))


def test_the_walk_leaves_out_only_the_folders_the_module_writes(tmp_path, monkeypatch):
    # The cache is a folder of sources: only its hashcache/ and uploads/ folders are the
    # module's. A file where the module would make a folder is the user's (nothing is written
    # there), as are folders of those names deeper down.
    cache = tmp_path / "proj" / "src"
    make_tree_of(cache, ["app.py", "hashcache/0123abcd.json", "hashcache/0123abcd.json.77.0.tmp", "uploads",
                         "lib/hashcache/keep.py", "lib/uploads/keep.py"])
    monkeypatch.setenv("BRIVEL_CACHE_DIR", str(cache))
    kept = ["app.py", "lib/hashcache/keep.py", "lib/uploads/keep.py", "uploads"]
    assert walked(cache) == kept
    assert walked(cache.parent, "up") == [f"up/src/{rel}" for rel in kept]
    # A walk of a folder the module writes holds nothing but its files.
    assert walked(cache / "hashcache") == []
    (cache / "uploads").unlink()
    make_tree_of(cache, ["uploads/abc.json"])
    assert walked(cache) == kept[:-1]
    assert walked(cache / "uploads") == []


def make_tree_of(root, rels):
    for rel in rels:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(rel)


# Where BRIVEL_CACHE_DIR puts the cache in the project: the root or a folder of sources,
# named absolutely, relative to the working directory, or through a link.
CACHE_PLACES = {
    "root": lambda root, link: str(root),
    "root as .": lambda root, link: ".",
    "root through a link": lambda root, link: str(link(root)),
    "sources": lambda root, link: str(root / "src"),
    "sources relative": lambda root, link: "src",
    "sources through a link": lambda root, link: str(link(root / "src")),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road", ["native", "step"])
@pytest.mark.parametrize("place", list(CACHE_PLACES))
def test_a_cache_in_a_folder_of_the_project_leaves_out_its_own_files_only(
        cloud, client, tmp_path, monkeypatch, road, place):
    # Each sync lists the project's files, all of them, and nothing the module wrote: a
    # hash-cache document listed would change under the upload (the store refuses it), and a
    # folder of sources left out would be gone from the job.
    root = make_project(tmp_path / "proj")
    make_tree_of(root, ["src/app.py", "src/hashcache.txt", "src/lib/uploads/keep.py"])

    def link(target):
        (tmp_path / "link").symlink_to(target)
        return tmp_path / "link"

    monkeypatch.chdir(root)
    monkeypatch.setenv("BRIVEL_CACHE_DIR", CACHE_PLACES[place](root, link))
    cache = root / "src" if place.startswith("sources") else root
    if road == "step":
        step_by_step(monkeypatch)
    project = ["main.py", "pkg/data.bin", "src/app.py", "src/hashcache.txt", "src/lib/uploads/keep.py"]
    mirror = [f"__mounts__/mirror/{rel}" for rel in ("app.py", "hashcache.txt", "lib/uploads/keep.py")]
    spec = ws.Workspace(root=root, uploads=[ws.Upload(local=root / "src", to="/mirror")])
    for sync in range(3):
        (root / "main.py").write_text(f"print({sync})\n")
        # What else the module leaves there: a journal, a hash-cache document being written.
        make_tree_of(cache, [f"uploads/{sync:064x}.json", f"hashcache/0123abcd.json.{sync}.0.tmp"])
        built = ws.build_manifest(spec)
        ws.upload_workspace(f"job-{sync}", built, client)
        assert sorted(f.relpath for f in built.files) == sorted(project + mirror)
    assert any(p.suffix == ".json" for p in (cache / "hashcache").iterdir())  # the cache was written all along


@pytest.mark.parametrize("road", ["native", "step"])
def test_links_followed_into_the_cache_find_none_of_its_files(tmp_path, monkeypatch, road):
    # The cache outside the project, its folders reached through links that the walk follows:
    # under the links' names, and as the root of a walk.
    cache = tmp_path / "cache"
    make_tree_of(cache, ["hashcache/0123abcd.json", "uploads/abc.json", "notes.txt"])
    root = tmp_path / "proj"
    make_tree_of(root, ["main.py"])
    (root / "seen").symlink_to(cache / "hashcache")
    (root / "whole").symlink_to(cache)
    monkeypatch.setenv("BRIVEL_CACHE_DIR", str(cache))
    if road == "step":
        step_by_step(monkeypatch)
    spec = ws.Workspace(root=None, uploads=[ws.Upload(local=root, to="p", follow_symlinks=True),
                                            ws.Upload(local=root / "seen", to="s", follow_symlinks=True)])
    assert sorted(f.relpath for f in ws.build_manifest(spec).files) == [
        "p/main.py", "p/whole/notes.txt"]
    assert walked(root, follow=True) == ["main.py", "whole/notes.txt"]
