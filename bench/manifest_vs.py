"""build_manifest of one installed package against another's, on the same tree.

Run:  python bench/manifest_vs.py OTHER_PYTHON [--small N] [--repeat R] [--lane native|step]

Both interpreters build the synthetic tree of bench/manifest.py (N files, default 20,000,
page cache warm), each in a child process per round, the two taken in turns round after
round so that a busy spell of the shared machine weighs on both alike. A round times one
cold build (no cache file) and then one warm build (cache filled by the cold one). Figures:
the medians of R rounds (default 7) and their ratio, this interpreter's over the other's.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

CHILD = textwrap.dedent("""
    import gc, sys, time
    from pathlib import Path
    import brivel.workspace as ws
    root, lane = Path(sys.argv[1]), sys.argv[2]
    if lane == "step":
        walk = ws._walk_tree
        ws._walk_tree = lambda *a, **k: walk(*a, **k)
    spec = ws.Workspace(root=root)
    ws._hash_cache_path(root).unlink(missing_ok=True)
    times = []
    for _ in range(2):
        gc.collect()
        start = time.perf_counter()
        built = ws.build_manifest(spec)
        times.append(time.perf_counter() - start)
        del built
    print(*times)
""")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("other")
    ap.add_argument("--small", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--lane", choices=("native", "step"), default="native")
    args = ap.parse_args()
    sys.path.insert(0, str(Path(__file__).parent))
    from manifest import make_small_tree

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "tree"
        make_small_tree(root, args.small)
        env = dict(os.environ, BRIVEL_CACHE_DIR=str(Path(tmp) / "cache"))
        runs = {sys.executable: [], args.other: []}
        for _ in range(args.repeat):
            for python, times in runs.items():
                out = subprocess.run([python, "-c", CHILD, str(root), args.lane], env=env, check=True,
                                     capture_output=True, text=True).stdout
                times.append([float(t) for t in out.split()])
        print(f"{args.small} files, lane {args.lane}, {args.repeat} rounds, load {os.getloadavg()[0]:.1f}")
        for i, label in enumerate(("cold", "warm")):
            ours = statistics.median(t[i] for t in runs[sys.executable])
            other = statistics.median(t[i] for t in runs[args.other])
            print(f"    {label}: {ours * 1e3:.1f} ms here | {other * 1e3:.1f} ms other | {ours / other:.3f}x")


if __name__ == "__main__":
    main()
