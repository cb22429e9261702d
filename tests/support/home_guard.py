"""The run never touches the real cache directory. HOME points at a temporary directory for
the whole run, set outside any monkeypatch (a test's ``monkeypatch.undo()`` restores this one,
never the real home). What this process itself does under the real ``~/.brivel_cache`` is
watched with an audit hook: an open, a directory made (every use of the cache directory makes
its subdirectory first, also for the native writers) or a path renamed or removed there fails
the run at teardown. The folder's own state is not compared: another process, a real job of
the user's, may write there meanwhile."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

# Audit events whose first argument is a path this process is about to open or change.
_EVENTS = frozenset({
    "open", "os.mkdir", "os.rename", "os.remove", "os.rmdir", "os.truncate", "os.chmod",
    "os.chown", "os.utime", "os.link", "os.symlink", "shutil.rmtree", "shutil.move",
    "shutil.copyfile", "shutil.copytree",
})


class _Watch:
    def __init__(self, root: Path):
        self.root = os.path.abspath(root)
        # The cache directory as named and, when a link leads there, as resolved.
        self.roots = tuple({self.root, os.path.realpath(root)})
        self.touched: list[tuple[str, str]] = []
        self.active = True

    def __call__(self, event: str, args: tuple) -> None:
        if not self.active or event not in _EVENTS:
            return
        # os.rename and friends name two paths; the rest name one first.
        for arg in args[:2] if event in ("os.rename", "os.link", "os.symlink", "shutil.move",
                                         "shutil.copyfile", "shutil.copytree") else args[:1]:
            if isinstance(arg, int) or arg is None:
                continue
            try:
                path = os.path.abspath(os.fsdecode(arg))
            except (TypeError, ValueError):
                continue
            if any(path == r or path.startswith(r + os.sep) for r in self.roots):
                self.touched.append((event, path))


@pytest.fixture(scope="session", autouse=True)
def _real_home_untouched(tmp_path_factory):
    watch = _Watch(Path(os.path.expanduser("~")) / ".brivel_cache")
    sys.addaudithook(watch)  # hooks cannot be removed: `active` turns it off after the run
    saved = {name: os.environ.get(name) for name in ("HOME", "BRIVEL_CACHE_DIR")}
    os.environ["HOME"] = str(tmp_path_factory.mktemp("session-home"))
    os.environ.pop("BRIVEL_CACHE_DIR", None)
    yield
    watch.active = False
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    assert not watch.touched, f"the test run touched {watch.root}: {watch.touched[:5]}"
