#!/usr/bin/env python3
"""Whether one build of vorlan runs faster than another: the same reading
of a 200-second recording through band noise (three noise levels, as
speed.py reads it) and the same conversations on the echo line (PC and
PCjr), each run by both binaries in turn, the order swapping every round;
the second binary's wall and CPU time over the first's, pair by pair.

    bench/speed/paired.py BASE_BUILD OTHER_BUILD [--rounds N]

e.g. build/release build/release-pgo: the plain release build against the
release preset's. BASE_BUILD also makes the recordings (its impair and
spandsp_tty). Quotes the medians of the per-pair ratios, with the range
over the middle half of the pairs.
"""

import argparse
import os
import statistics
import sys
import tempfile

import speed

peers = speed.peers


def quartiles(xs):
    q = statistics.quantiles(xs, n=4)
    return q[0], statistics.median(xs), q[2]


def pairs(base, other, args, stdin_path, rounds):
    """(wall, cpu) ratios other/base of `rounds` pairs of runs."""
    speed.timed([base] + args, stdin_path)
    speed.timed([other] + args, stdin_path)
    out = []
    for r in range(rounds):
        if r % 2:
            o = speed.timed([other] + args, stdin_path)
            b = speed.timed([base] + args, stdin_path)
        else:
            b = speed.timed([base] + args, stdin_path)
            o = speed.timed([other] + args, stdin_path)
        out.append((o[0] / b[0], o[1] / max(1e-6, b[1])))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("base")
    ap.add_argument("other")
    ap.add_argument("--rounds", type=int, default=15, help="pairs of runs of each case")
    args = ap.parse_args()
    tools = peers.Tools(args.base)
    base = tools.vorlan
    other = os.path.join(args.other, "src/app/vorlan")
    if not os.access(other, os.X_OK):
        sys.exit(f"paired: {other} is not built")
    with open(os.path.join(speed.ROOT, "bench", "peers", "text.txt")) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    with tempfile.TemporaryDirectory(prefix="vorlan-paired-") as work:
        bench = peers.Bench(tools, work, lines, 1)
        bench.make_sources()
        keys = os.path.join(work, "return.keys")
        with open(keys, "wb") as f:
            f.write(b"\r")
        talk = os.path.join(work, "conversation.keys")
        with open(talk, "wb") as f:
            f.write(("\r" + "\n".join(lines) + "\n").encode())
        cases = {"reading": [], "conversation pc": [], "conversation pcjr": []}
        for snr, noise in [(20, 7001), (10, 7002), (5, 7003)]:
            path, _ = bench.impaired("vorlan", ["--snr", str(snr), "--noise-start", str(noise),
                                                "--repeat-to", "200"], f"long_{snr}")
            cases["reading"] += pairs(base, other, ["--line", "none", "--line-in", path], keys,
                                      args.rounds)
            os.remove(path)
        for machine in ("pc", "pcjr"):
            trace = os.path.join(work, "trace.jsonl")
            cases["conversation " + machine] = pairs(
                base, other, ["--machine", machine, "--trace", trace], talk, args.rounds)
        print(f"{other} over {base} (medians of pairs; middle half in brackets):")
        for name, got in cases.items():
            wall = quartiles([w for w, _ in got])
            cpu = quartiles([c for _, c in got])
            print(f"  {name:18s} wall {wall[1]:.3f} [{wall[0]:.3f}-{wall[2]:.3f}]  "
                  f"CPU {cpu[1]:.3f} [{cpu[0]:.3f}-{cpu[2]:.3f}]  ({len(got)} pairs)",
                  flush=True)


if __name__ == "__main__":
    sys.exit(main())
