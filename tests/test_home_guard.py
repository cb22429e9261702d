"""The run's guard of the real cache directory fails a run that touches it from the test
process, natively or not, and lets another process write there meanwhile."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.fixtures import child_env

TESTS = Path(__file__).resolve().parent

CASES = {
    # Another process (a job of the user's) writes into the real cache during the run.
    "another-process-writes": ("""
        import os, subprocess, sys
        def test_other_process():
            real = os.environ["REAL_HOME"]
            subprocess.run([sys.executable, "-c",
                            f"open({real!r} + '/.brivel_cache/hashcache/job.json', 'w').write('{{}}')"],
                           check=True)
    """, True),
    "python-open": ("""
        import os
        def test_writes_there():
            with open(os.path.join(os.environ["REAL_HOME"], ".brivel_cache", "stray"), "w") as f:
                f.write("x")
    """, False),
    # The native hash-cache writer, sent to the real cache through BRIVEL_CACHE_DIR.
    "native-writer": ("""
        import os
        import brivel.workspace as ws
        def test_native_build(tmp_path, monkeypatch):
            (tmp_path / "a.txt").write_text("a")
            monkeypatch.setenv("BRIVEL_CACHE_DIR", os.path.join(os.environ["REAL_HOME"], ".brivel_cache"))
            ws.build_manifest(ws.Workspace(root=str(tmp_path)))
    """, False),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_guard_of_the_real_cache(case, tmp_path):
    code, passes = CASES[case]
    real_home = tmp_path / "real-home"
    (real_home / ".brivel_cache" / "hashcache").mkdir(parents=True)
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_inner.py").write_text(textwrap.dedent(code))
    env = child_env(real_home, REAL_HOME=str(real_home))
    env["PYTHONPATH"] = str(TESTS) + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "-p", "support.home_guard", str(suite)],
                         cwd=suite, env=env, capture_output=True, text=True, timeout=120)
    out = run.stdout + run.stderr
    if passes:
        assert run.returncode == 0, out
    else:
        assert run.returncode != 0 and "the test run touched" in out, out
