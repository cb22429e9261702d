"""Names with no UTF-8 form. The manifest is JSON text, and a directory argument's archive
names its members in UTF-8: a file whose name is not UTF-8 (b"caf\\xe9.txt") is refused
before any request with a ValueError that names the file as the file system gives it, on
every road; text of the caller's that would go into the manifest is refused the same way."""

import os
import re
from pathlib import Path

import pytest

import brivel.spillbox as sb
import brivel.workspace as ws
from support.manifest_helpers import make_tree

pytestmark = pytest.mark.timeout(60)

BAD = b"caf\xe9.txt"
NOT_UTF8 = "file name is not valid UTF-8"


def bad_file(directory: Path, name: bytes = BAD, data: bytes = b"x") -> Path:
    path = os.fsencode(directory) + b"/" + name
    with open(path, "wb") as f:
        f.write(data)
    return Path(os.fsdecode(path))


def shown(path) -> str:
    """The path as the message shows it: its bytes, a byte that is no UTF-8 as \\xNN."""
    return re.escape(os.fsencode(path).decode("utf-8", "backslashreplace"))


@pytest.fixture(params=["native", "step by step"])
def lane(request, monkeypatch):
    if request.param == "step by step":  # a step rebound on the module: the build goes through the namespace
        real = ws._sha256_file
        monkeypatch.setattr(ws, "_sha256_file", lambda p: real(p))
    return request.param


def tree(tmp_path):
    root = tmp_path / "proj"
    make_tree(root, {"a.py": "a", "sub/b.txt": "b"})
    return root


# Where the odd name sits, and the file the error names.
CASES = {
    "in the root": lambda root, out: (ws.Workspace(root=root), bad_file(root)),
    "in a subdirectory": lambda root, out: (ws.Workspace(root=root), bad_file(root / "sub")),
    "a directory's name": lambda root, out: (ws.Workspace(root=root),
                                             bad_file(Path(os.fsdecode(mkdir(os.fsencode(root) + b"/d\xe9")) ), b"ok.txt")),
    "an uploaded directory": lambda root, out: (ws.Workspace(root=None, uploads=[ws.Upload(out)]), bad_file(out)),
    "a mounted directory": lambda root, out: (ws.Workspace(root=None, uploads=[ws.Upload(out, to="/data")]),
                                              bad_file(out)),
    "a single file": lambda root, out: (ws.Workspace(root=None, uploads=[ws.Upload(f := bad_file(out))]), f),
}


def mkdir(path: bytes) -> bytes:
    os.mkdir(path)
    return path


@pytest.mark.parametrize("case", CASES)
def test_build_manifest_names_the_file(tmp_path, cache_dir, lane, case):
    root = tree(tmp_path)
    out = tmp_path / "outside"
    out.mkdir()
    spec, path = CASES[case](root, out)
    with pytest.raises(ValueError, match=rf"^{shown(path)}: {NOT_UTF8}; rename it or leave it out with an ignore pattern$"):
        ws.build_manifest(spec)


@pytest.mark.parametrize("pattern", ["caf?.txt", "*.txt"])
def test_an_ignore_pattern_leaves_it_out(tmp_path, cache_dir, lane, pattern):
    root = tree(tmp_path)
    bad_file(root)
    built = ws.build_manifest(ws.Workspace(root=root, ignore=[pattern]))
    assert sorted(f.relpath for f in built.files) == ["a.py"] + (["sub/b.txt"] if pattern != "*.txt" else [])


# The caller's own text that the manifest carries.
TEXT = "caf\udce9"
FIELDS = [
    (lambda root: ws.Workspace(root=root, uploads=[ws.Upload(root / "a.py", to=TEXT)]),
     r"Workspace\.uploads\[0\]\.to"),
    (lambda root: ws.Workspace(root=root, uploads=[ws.Upload(root / "sub", to="/" + TEXT)]),
     r"Workspace\.uploads\[0\]\.to"),
    (lambda root: ws.Workspace(root=root, ignore=["*.log", TEXT]), r"Workspace\.ignore\[1\]"),
    (lambda root: ws.Workspace(root=root, outputs=[ws.Output(path=TEXT)]), r"Workspace\.outputs\[0\]\.path"),
    (lambda root: ws.Workspace(root=root, outputs=[ws.Output(pattern=TEXT)]), r"Workspace\.outputs\[0\]\.pattern"),
    (lambda root: ws.Workspace(root=root, outputs=[ws.Output(path="m", save_to=Path(TEXT))]),
     r"Workspace\.outputs\[0\]\.save_to"),
    (lambda root: ws.Workspace(root=root, workspace_root_on_vm="/" + TEXT), r"Workspace\.workspace_root_on_vm"),
]


@pytest.mark.parametrize("make, where", FIELDS)
def test_the_callers_text_is_refused_before_any_work(tmp_path, cache_dir, lane, make, where):
    root = tree(tmp_path)
    with pytest.raises(ValueError, match=rf"^{where} is not valid UTF-8: '.*caf\\udce9'$"):
        ws.build_manifest(make(root))
    assert not (cache_dir / "hashcache").exists() or not os.listdir(cache_dir / "hashcache")


def built_with(tmp_path, **change):
    """A manifest that build_manifest made, then changed by hand."""
    root = tree(tmp_path)
    built = ws.build_manifest(ws.Workspace(root=root))
    for name, value in change.items():
        setattr(built, name, value)
    return built, root


@pytest.mark.parametrize("change, message", [
    ("relpath", None),
    ("to", None),
    ("ignore", r"^manifest\['ignore'\]\[0\] is not valid UTF-8: 'caf\\udce9'$"),
    ("workspace_root", r"^manifest\['workspace_root'\] is not valid UTF-8: 'caf\\udce9'$"),
])
def test_upload_workspace_refuses_before_any_request(cloud, client, tmp_path, cache_dir, change, message):
    built, root = built_with(tmp_path)
    if change in ("relpath", "to"):
        setattr(built.files[1], change, TEXT)
        message = rf"^{shown(built.files[1].local_path)}: {NOT_UTF8}; rename it or leave it out with an ignore pattern$"
    elif change == "ignore":
        built.ignore = [TEXT]
    else:
        built.workspace_root = TEXT
    with pytest.raises(ValueError, match=message):
        ws.upload_workspace("job", built, client)
    assert cloud.requests == []


@pytest.mark.parametrize("how", [Path, str])
@pytest.mark.parametrize("where", [b"", b"sub/"])
def test_a_directory_argument_names_the_file(tmp_path, how, where):
    top = tmp_path / "args"
    make_tree(top, {"ok.txt": "ok", "sub/y.txt": "y"})
    path = bad_file(Path(os.fsdecode(os.fsencode(top) + b"/" + where.rstrip(b"/"))))
    with pytest.raises(ValueError, match=rf"^{shown(path)}: {NOT_UTF8}; rename it$"):
        sb.resolve_file_args((how(top),), {})


def test_a_file_argument_keeps_its_name(tmp_path):
    # Its name travels pickled, which carries any str; written out, it is the same bytes.
    path = bad_file(tmp_path, data=b"abc")
    (ref,), _, count = sb.resolve_file_args((path,), {})
    assert count == 1
    assert os.fsencode(os.path.basename(os.fspath(ref))) == BAD and Path(ref).read_bytes() == b"abc"
