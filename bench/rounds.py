"""Times candidates in rounds, one sample of each per round, the order turned by one each round:
a machine whose speed drifts during the run shifts every candidate of a round alike. Ratios are
medians of the rounds' ratios, shown with their spread."""

import statistics
import timeit

NUMBER = 100_000
ROUNDS = 31


def measure(candidates, namespace=None, number=NUMBER, rounds=ROUNDS):
    """ns per call of each candidate (a callable, or a statement run in `namespace`), round by
    round."""
    names = list(candidates)
    times = {name: [] for name in names}
    for turn in range(rounds):
        for i in range(len(names)):
            name = names[(i + turn) % len(names)]
            seconds = timeit.timeit(candidates[name], globals=namespace, number=number)
            times[name].append(seconds / number * 1e9)
    return times


def ratio(times, upper, lower):
    """The median of the rounds' ratios of `upper` to `lower`, then their middle half and range."""
    each = sorted(a / b for a, b in zip(times[upper], times[lower]))
    q1, _, q3 = statistics.quantiles(each, n=4, method="inclusive")
    return statistics.median(each), q1, q3, each[0], each[-1]


def spread(times, upper, lower):
    """The ratio as printed: "1.02x [0.99..1.05, 0.93..1.12]"."""
    mid, q1, q3, low, high = ratio(times, upper, lower)
    return f"{mid:5.2f}x [{q1:.2f}..{q3:.2f}, {low:.2f}..{high:.2f}]"


def table(label, times, reference, reference_label=None):
    """One row per candidate: median ns per call and its ratio to `reference`."""
    rounds = len(times[reference])
    print(f"\n{label}: ns per call and ratio to the {reference_label or reference}, medians of "
          f"{rounds} rounds [middle half, range of the rounds' ratios]")
    for name, values in times.items():
        shown = f"{1.0:5.2f}x" if name == reference else spread(times, name, reference)
        print(f"  {name:<22} {statistics.median(values):8.1f} ns  {shown}")
