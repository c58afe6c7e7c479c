"""Timing for the benchmarks that run whole programs: each measure is the mean of the middle half
of its samples, since the noise of a shared machine only ever adds time."""
import time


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
