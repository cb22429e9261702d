"""Soak of the small-file road: thousands of upload_workspace calls on one WorkspaceClient over
HTTPS, with failures, break-offs and Ctrl-Cs, every thread's stack dumped on a stall.

    python bench/soak.py [--calls 3000] [--files 40] [--stall 60] [--sigint 0.1] [--load N]
                         [--same-process] [--gc N] [--expire K] [--p409 P] [--p503 P]
                         [--pdrop P] [--pdelay P] [--fanout N] [--log FILE]

The double from tests/support serves HTTPS (a private authority made for the run, trusted
through SSL_CERT_FILE) in a process of its own, or with --same-process beside the client, as
the tests run it. Every 3 s it forgets everything (a reset) and its faults are set anew:
blob PUTs answered 409 (--p409) or 503 (--p503), dropped before or after their body is read
(--pdrop each), held 50 ms (--pdelay), and with --expire K the next K URLs minted are born
expired, so workers ask the job API for fresh ones while the main thread uses it too. Each
manifest post forgets the stored blobs, so every call uploads every file of a tree of
--files small files; most calls end in 409 from the completion, some in a failed PUT.
tracemalloc runs throughout, and --gc N runs the cyclic collector every N allocations (its
finalizers then run at almost any point, under any lock). A fraction --sigint of the calls
get a SIGINT at a random moment of their first 0.6 s: a Ctrl-C, which stops the call's pools
and breaks off their requests; its KeyboardInterrupt counts as an outcome.

A call that takes longer than --stall seconds is a stall: every thread's Python stack
(faulthandler) and, where py-spy is installed, every thread's native and Python stack
(py-spy dump --native) go to --log, and the process ends with status 3. Every 100 calls a
line shows the calls so far, the threads alive, each pool's connections, requests and
active connections, traced memory and the outcomes. --load N keeps N busy processes running
on the CPUs this one may use: start it under `taskset -c` for a loaded machine of few cores.
"""

from __future__ import annotations

import argparse
import faulthandler
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

RESET_EVERY = 3.0


def start_double(args, in_process: bool):
    """The double serving HTTPS with the faults armed; its (base, key, CA file)."""
    from support.cloud import FakeCloud
    from support.tls import make_private_ca

    ca = make_private_ca(Path(tempfile.mkdtemp(prefix="soak-ca")))
    cloud = FakeCloud(tls=ca.server_context()).start()
    rnd = random.Random(7)

    def chance(p):
        return lambda req: rnd.random() < p

    def arm():
        cloud.inject("blob_put", times=None, status=409, match=chance(args.p409))
        cloud.inject("blob_put", times=None, status=503, match=chance(args.p503))
        cloud.inject("blob_put", times=None, drop=True, match=chance(args.pdrop))
        cloud.inject("blob_put", times=None, drop="early", match=chance(args.pdrop))
        cloud.inject("blob_put", times=None, delay=0.05, match=chance(args.pdelay))
        if args.expire:
            cloud.expire_next(args.expire, route="blob_put")

        def manifest(req, default):
            cloud.objects.clear()
            return default()

        cloud.handle("manifest", manifest)

    def forget():
        while True:
            time.sleep(RESET_EVERY)
            cloud.reset()
            arm()

    arm()
    info = (cloud.base, cloud.api_key, str(ca.ca_file))
    if in_process:
        threading.Thread(target=forget, daemon=True).start()
        return info
    print(json.dumps(info), flush=True)
    forget()


def make_tree(root: Path, n: int) -> None:
    rnd = random.Random(11)
    for i in range(n):
        path = root / f"d{i % 5}" / f"f{i}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(os.urandom(rnd.randint(200, 12 << 10)))


def dump_every_thread(tag: str, log: str) -> None:
    with open(log, "a") as fh:
        fh.write(f"\n===== {tag} at {time.strftime('%H:%M:%S')} =====\n")
        fh.flush()
        faulthandler.dump_traceback(fh, all_threads=True)
    spy = shutil.which("py-spy")
    if not spy:
        return
    try:
        out = subprocess.run([spy, "dump", "--native", "--locals", "--pid", str(os.getpid())],
                             capture_output=True, text=True, timeout=120)
        text = out.stdout + out.stderr
    except (OSError, subprocess.SubprocessError) as exc:
        text = f"py-spy failed: {exc!r}\n"
    with open(log, "a") as fh:
        fh.write(text)


def pools_line(client) -> str:
    out = []
    for attr in ("_transfer_client", "_api_client"):
        pool = getattr(getattr(getattr(client, attr, None), "_transport", None), "_pool", None)
        if pool is not None:
            conns = list(pool._connections)
            active = sum(1 for c in conns if not c.is_idle())
            out.append(f"{attr[1:-7]}: {len(conns)} conns, {len(pool._requests)} requests, {active} active")
    return "; ".join(out)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=3000)
    ap.add_argument("--files", type=int, default=40)
    ap.add_argument("--stall", type=float, default=60.0, help="seconds after which a call is a stall")
    ap.add_argument("--sigint", type=float, default=0.1, help="fraction of calls that get a SIGINT")
    ap.add_argument("--p409", type=float, default=0.01)
    ap.add_argument("--p503", type=float, default=0.02)
    ap.add_argument("--pdrop", type=float, default=0.01)
    ap.add_argument("--pdelay", type=float, default=0.05)
    ap.add_argument("--expire", type=int, default=0, help="URLs born expired after each reset")
    ap.add_argument("--gc", type=int, default=0, help="cyclic collection every N allocations")
    ap.add_argument("--fanout", type=int, default=0, help="UPLOAD_SMALL_FANOUT (0: the default)")
    ap.add_argument("--same-process", action="store_true", help="the double beside the client")
    ap.add_argument("--load", type=int, default=0, help="busy processes running meanwhile")
    ap.add_argument("--log", default="soak-stall.log", help="where the stacks of a stall go")
    args = ap.parse_args()
    if args.serve:
        start_double(args, in_process=False)
        return

    helpers = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]

    def end_helpers():
        for p in helpers:
            p.kill()

    try:
        if args.same_process:
            base, key, ca_file = start_double(args, in_process=True)
        else:
            flags = [f"--{k}={getattr(args, k)}" for k in ("p409", "p503", "pdrop", "pdelay", "expire")]
            helpers.append(subprocess.Popen([sys.executable, __file__, "--serve", *flags], stdout=subprocess.PIPE,
                                            text=True))
            base, key, ca_file = json.loads(helpers[-1].stdout.readline())
        run(args, base, key, ca_file, end_helpers)
    finally:
        end_helpers()


def run(args, base: str, key: str, ca_file: str, end_helpers) -> None:
    os.environ["SSL_CERT_FILE"] = ca_file
    os.environ.pop("SSL_CERT_DIR", None)
    tmp = Path(tempfile.mkdtemp(prefix="soak-tree"))
    os.environ["BRIVEL_CACHE_DIR"] = str(tmp / "cache")
    make_tree(tmp / "root", args.files)

    import brivel.workspace as ws

    if args.fanout:
        ws.UPLOAD_SMALL_FANOUT = args.fanout
    ws._sleep_backoff = lambda *a, **k: None
    tracemalloc.start()
    if args.gc:
        import gc

        gc.set_threshold(args.gc, 1, 1)
    built = ws.build_manifest(ws.Workspace(root=str(tmp / "root")))
    client = ws.WorkspaceClient(base, key, timeout=20)

    in_call = False  # a SIGINT outside a call (a late timer) is dropped
    main = threading.main_thread().ident

    def on_sigint(signum, frame):
        if in_call:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    started: list[float | None] = [None]
    done = threading.Event()

    def watchdog():
        while not done.wait(1):
            since = started[0]
            if since is not None and time.monotonic() - since > args.stall:
                dump_every_thread(f"a call stalled for {time.monotonic() - since:.0f} s", args.log)
                print(f"STALL: the stacks are in {args.log}", flush=True)
                end_helpers()
                os._exit(3)

    threading.Thread(target=watchdog, daemon=True).start()
    outcomes: dict[str, int] = {}
    rnd = random.Random(5)
    t0 = time.monotonic()
    for i in range(args.calls):
        timer = None
        if rnd.random() < args.sigint:
            timer = threading.Timer(rnd.random() * 0.6, signal.pthread_kill, (main, signal.SIGINT))
        started[0] = time.monotonic()
        try:
            in_call = True
            if timer:
                timer.start()
            ws.upload_workspace(f"job{i}", built, client)
            kind = "ok"
        except KeyboardInterrupt:
            kind = "KeyboardInterrupt"
        except Exception as exc:
            reply = getattr(exc, "response", None)
            kind = type(exc).__name__ + (f" {reply.status_code}" if reply is not None else "")
        finally:
            in_call = False
        if timer:
            timer.cancel()
            timer.join()
        took = time.monotonic() - started[0]
        started[0] = None
        outcomes[kind] = outcomes.get(kind, 0) + 1
        if i % 100 == 0 or took > args.stall / 4:
            print(f"{i} calls, {time.monotonic() - t0:.0f} s, last {took:.2f} s, {threading.active_count()} threads; "
                  f"{pools_line(client)}; traced {tracemalloc.get_traced_memory()[0] >> 20} MiB; {outcomes}",
                  flush=True)
    done.set()
    client.close()
    print(f"done: {args.calls} calls in {time.monotonic() - t0:.0f} s, no stall; {outcomes}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
