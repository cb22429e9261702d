"""Peak resident memory of one address space, read from /proc.

The benchmarks reset the peak just before the work they measure and read it after. They do
not use ru_maxrss: a child started by vfork inherits its parent's peak at exec."""


def status_kib(field: str, pid: int | str = "self") -> int:
    """The `field` of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def reset_peak() -> None:
    """Starts this process's VmHWM again from its current resident size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def extra_peak(fn):
    """(fn's result, how far this process's resident size rose above where it stood just
    before fn, in bytes, at its peak)."""
    reset_peak()
    before = status_kib("VmRSS")
    result = fn()
    return result, (status_kib("VmHWM") - before) * 1024
