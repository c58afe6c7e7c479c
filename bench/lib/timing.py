"""Timing for the benchmarks that run whole programs: each measure is the mean of the middle half
of its samples, since the noise of a shared machine only ever adds time. A small run
(TAVREL_BENCH_SMALL=1, as bench/lib/bench_size.hpp reads it) takes each bench's small size."""
import os
import sys
import time


def small_run():
    """Whether this is a small run: TAVREL_BENCH_SMALL is 1 (0 or unset: a full one); any other
    value ends the bench with exit 2."""
    value = os.environ.get("TAVREL_BENCH_SMALL", "")
    if value in ("", "0"):
        return False
    if value == "1":
        return True
    print(f'TAVREL_BENCH_SMALL is 1 (a small run) or 0, not "{value}"', file=sys.stderr)
    sys.exit(2)


def sized(full, small):
    """`full` in a full run, `small` in a small one."""
    return small if small_run() else full


def measure(fn, runs):
    """Milliseconds one call of `fn` takes: one warm-up call, then `runs` timed ones."""
    fn()
    samples = []
    for _ in range(runs):
        t = time.perf_counter_ns()
        fn()
        samples.append(time.perf_counter_ns() - t)
    samples.sort()
    mid = samples[len(samples) // 4: 3 * len(samples) // 4] or samples
    return sum(mid) / len(mid) / 1e6
