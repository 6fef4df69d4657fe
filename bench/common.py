"""Shared timing helpers for the benchmarks."""
import time


def best_of(fn, repeat=5, number=1):
    """Best wall time of `number` calls, over `repeat` rounds, in seconds per call."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def report(name, ours, theirs, target=None):
    ratio = theirs / ours if ours else float("inf")
    line = f"{name:<48} ours {ours * 1e3:9.3f} ms   reference {theirs * 1e3:9.3f} ms   x{ratio:6.2f}"
    if target is not None:
        line += f"   (target x{target}: {'ok' if ratio >= target else 'MISSED'})"
    print(line, flush=True)
    return ratio


def written():
    """Bytes this process has handed to write calls so far (/proc/self/io wchar)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0
