#!/usr/bin/env python3
"""How fast Vorlan runs: reading a long recording side by side with minimodem
and spandsp, a conversation on the echo line, and a live call.

Run through bench/speed/run, which builds what it needs first. It measures:

1. reading: a 200-second recording of Vorlan's transmitter through band
   noise, at several noise levels and noise streams, read by Vorlan (batch,
   --line-in), minimodem and spandsp_tty rx in turn (the order rotating from
   round to round); wall and CPU seconds of each, and Vorlan's time over each
   peer's, pair by pair;
2. conversation: the peer benchmark's text typed on the echo line in batch
   mode; virtual seconds per wall second, and CPU over wall time;
3. live: vorlan in terminal mode on a pseudo-terminal with --realtime, once
   sitting at the prompt and once in a call on the echo line with a line
   typed; the share of one core it uses.

Quotes medians; the ratios are medians of the per-round ratios.
"""

import argparse
import json
import os
import pty
import resource
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "peers"))
import peers  # noqa: E402  (the recordings and the receivers' command lines)

TIMER_HZ = 1193182


def timed(cmd, stdin_path=None):
    """Wall and CPU seconds (user plus system) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(stdin_path or os.devnull, "rb") as stdin:
        subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def med(xs):
    return statistics.median(xs)


def reading(bench, work, rounds, conditions):
    keys = os.path.join(work, "return.keys")
    with open(keys, "wb") as f:
        f.write(b"\r")
    out = []
    for snr, noise in conditions:
        path, _ = bench.impaired("vorlan", ["--snr", str(snr), "--noise-start", str(noise),
                                            "--repeat-to", "200"], f"long_{snr}_{noise}")
        cmds = {
            "vorlan": ([bench.tools.vorlan, "--line", "none", "--line-in", path], keys),
            "minimodem": (peers.minimodem_cmd(path), None),
            "spandsp": ([bench.tools.spandsp_tty, "rx", path], None),
        }
        names = list(cmds)
        for n in names:  # warm-up
            timed(*cmds[n])
        runs = {n: [] for n in names}
        for r in range(rounds):
            order = names[r % 3:] + names[:r % 3]
            got = {n: timed(*cmds[n]) for n in order}
            for n in names:
                runs[n].append(got[n])
        row = {"snr": snr, "noise": noise}
        for n in names:
            row[n + "_wall"] = med(w for w, _ in runs[n])
            row[n + "_cpu"] = med(c for _, c in runs[n])
        for peer in ("minimodem", "spandsp"):
            row["vs_" + peer + "_wall"] = med(v[0] / p[0]
                                              for v, p in zip(runs["vorlan"], runs[peer]))
            row["vs_" + peer + "_cpu"] = med(v[1] / max(1e-6, p[1])
                                             for v, p in zip(runs["vorlan"], runs[peer]))
        out.append(row)
        os.remove(path)
    return out


def conversation(bench, work, runs):
    keys = os.path.join(work, "conversation.keys")
    with open(keys, "wb") as f:
        f.write(("\r" + "\n".join(bench.lines) + "\n").encode())
    trace = os.path.join(work, "conversation.jsonl")
    rows = []
    for machine in ("pc", "pcjr"):
        cmd = [bench.tools.vorlan, "--machine", machine, "--trace", trace]
        timed(cmd, keys)
        results = []
        for _ in range(runs):
            wall, cpu = timed(cmd, keys)
            last = None
            with open(trace) as f:
                for line in f:
                    if line.strip():
                        last = line
            virtual = json.loads(last)["clk"] / TIMER_HZ
            results.append((virtual, wall, cpu))
        rows.append({
            "machine": machine,
            "virtual_s": med(r[0] for r in results),
            "wall_s": med(r[1] for r in results),
            "speed": med(r[0] / r[1] for r in results),
            "cpu_over_wall": med(r[2] / r[1] for r in results),
        })
    return rows


def cpu_seconds(pid):
    """User plus system seconds of a live process and its finished children."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    return sum(int(x) for x in fields[11:15]) / tck


def drain(fd, seconds):
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                os.read(fd, 65536)
            except OSError:
                return


def live(bench, seconds, in_call):
    """Share of one core that vorlan in terminal mode uses over `seconds`,
    at the prompt or in a call on the echo line."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm"
        os.execv(bench.tools.vorlan, [bench.tools.vorlan, "--realtime"])
    try:
        drain(fd, 1.0)
        if in_call:
            os.write(fd, b"\r")
            drain(fd, 1.5)
            os.write(fd, b"HELLO THIS IS A LIVE CALL GA\r")
            drain(fd, 1.0)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        drain(fd, seconds)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        return (c1 - c0) / (t1 - t0)
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    ap.add_argument("--rounds", type=int, default=5, help="rounds of each reading condition")
    ap.add_argument("--runs", type=int, default=5, help="conversations a machine")
    ap.add_argument("--live-seconds", type=float, default=10.0)
    ap.add_argument("--skip", default="", help="comma-separated: reading,conversation,live")
    ap.add_argument("--json", help="also write the figures here")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    tools = peers.Tools(args.build)
    with open(os.path.join(ROOT, "bench", "peers", "text.txt")) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    with tempfile.TemporaryDirectory(prefix="vorlan-speed-") as work:
        bench = peers.Bench(tools, work, lines, 1)
        bench.make_sources()
        figures = {}
        if "reading" not in skip:
            rows = reading(bench, work, args.rounds, [(20, 7001), (10, 7002), (5, 7003)])
            figures["reading"] = rows
            print("reading a 200 s recording (medians):")
            for r in rows:
                print(f"  SNR {r['snr']:3d} dB, noise {r['noise']}: wall/CPU s  "
                      f"vorlan {r['vorlan_wall']:.3f}/{r['vorlan_cpu']:.3f}  "
                      f"minimodem {r['minimodem_wall']:.3f}/{r['minimodem_cpu']:.3f}  "
                      f"spandsp {r['spandsp_wall']:.3f}/{r['spandsp_cpu']:.3f}  "
                      f"ratio to minimodem {r['vs_minimodem_wall']:.2f}/"
                      f"{r['vs_minimodem_cpu']:.2f}  "
                      f"to spandsp {r['vs_spandsp_wall']:.2f}/{r['vs_spandsp_cpu']:.2f}",
                      flush=True)
            for k in ("vs_minimodem_wall", "vs_minimodem_cpu", "vs_spandsp_wall",
                      "vs_spandsp_cpu"):
                print(f"  median {k}: {med(r[k] for r in rows):.2f}")
        if "conversation" not in skip:
            rows = conversation(bench, work, args.runs)
            figures["conversation"] = rows
            for r in rows:
                print(f"conversation on the echo line ({r['machine']}): {r['speed']:.0f}x real "
                      f"time ({r['virtual_s']:.0f} s virtual in {r['wall_s']:.3f} s), CPU/wall "
                      f"{r['cpu_over_wall']:.2f}", flush=True)
        if "live" not in skip:
            idle = [live(bench, args.live_seconds, False) for _ in range(3)]
            call = [live(bench, args.live_seconds, True) for _ in range(3)]
            figures["live"] = {"idle": idle, "call": call}
            print(f"live, --realtime: idle prompt {100 * med(idle):.2f} % of a core, call on "
                  f"the echo line {100 * med(call):.2f} % (medians of 3)")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
