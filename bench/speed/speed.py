#!/usr/bin/env python3
"""How fast Vorlan runs: reading a long recording side by side with minimodem
and spandsp, a conversation on the echo line, and a live call.

Run through bench/speed/run, which builds what it needs first. It measures:

1. reading: a 200-second recording of Vorlan's transmitter through band
   noise, at several noise levels and noise streams, read by Vorlan (batch,
   --line-in), minimodem and spandsp_tty rx in turn (the order rotating from
   round to round); wall and CPU seconds of each, and Vorlan's time over each
   peer's, pair by pair;
2. start-up: `vorlan --help`, reading a short recording and a short call on
   the echo line, whole processes in turn with a C++ program that prints a
   line; wall and CPU time, the ratio to that program's wall time pair by
   pair, and the shared libraries each loads at start and in all;
3. conversation: the peer benchmark's text typed on the echo line in batch
   mode; virtual seconds per wall second, and CPU over wall time;
4. live: vorlan in terminal mode on a pseudo-terminal, sitting at the prompt
   and in a call with a line typed, on each line: the echo line (with
   --realtime), the sound card and the sound server (a sound server of the
   bench's own with null sinks, reached through PortAudio and ALSA's pulse
   device, and through the server's own client) and SIP (two vorlans calling each other on 127.0.0.1); the
   share of one core each vorlan uses (and the sound server's beside it).

Quotes medians; the ratios are medians of the per-round ratios.
"""

import argparse
import glob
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
import wave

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


def spawned(cmd, stdin_path):
    """Wall and CPU seconds of one run started without a shell or Python's
    own fork (posix_spawn), its CPU time from its own resource usage."""
    with open(stdin_path or os.devnull, "rb") as stdin, open(os.devnull, "wb") as out:
        actions = [(os.POSIX_SPAWN_DUP2, stdin.fileno(), 0), (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                   (os.POSIX_SPAWN_DUP2, out.fileno(), 2)]
        start = time.perf_counter()
        pid = os.posix_spawn(cmd[0], cmd, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(cmd)} ended with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def libraries_loaded(cmd, stdin_path):
    """The shared libraries a run loads at start and in all, by the dynamic
    loader's own account (LD_DEBUG=files)."""
    env = dict(os.environ, LD_DEBUG="files")
    with open(stdin_path or os.devnull, "rb") as stdin:
        err = subprocess.run(cmd, stdin=stdin, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env, check=True).stderr.decode()
    at_start, later = set(), set()
    started = False
    for line in err.splitlines():
        if "transferring control:" in line:
            started = True
        elif "file=" in line and ("needed by" in line or "dynamically loaded by" in line):
            (later if started else at_start).add(line.split("file=", 1)[1].split()[0])
    # The loader itself, mapped by the kernel, is one more at start.
    return len(at_start) + 1, len(at_start | later) + 1


def startup(bench, work, runs):
    """Whole-process time of short runs, each beside a C++ program that
    prints a line (what any program of the language's takes to start), in
    turn, the order rotating: --help, reading a short recording, a short call
    on the echo line."""
    vorlan = bench.tools.vorlan
    recording = os.path.join(work, "startup.wav")
    keys = {name: os.path.join(work, f"startup-{name}.keys") for name in ("send", "answer", "call")}
    for name, text in (("send", "\rGA\n"), ("answer", "\r"), ("call", "HI GA\n")):
        with open(keys[name], "w") as f:
            f.write(text)
    subprocess.run([vorlan, "--line", "none", "--line-out", recording], stdin=open(keys["send"]),
                   stdout=subprocess.DEVNULL, check=True)
    with wave.open(recording) as w:
        seconds = w.getnframes() / w.getframerate()
    cases = [
        ("--help", [vorlan, "--help"], None),
        (f"reading a {seconds:.0f} s recording",
         [vorlan, "--line", "none", "--line-in", recording], keys["answer"]),
        ("a short call on the echo line", [vorlan, "--dial", "5551234"], keys["call"]),
    ]
    line = [bench.tools.print_line]
    for _, cmd, stdin in cases:
        spawned(cmd, stdin)
    spawned(line, None)
    times = {name: [] for name, _, _ in cases}
    floor = []
    for r in range(runs):
        order = cases[r % len(cases):] + cases[:r % len(cases)]
        for name, cmd, stdin in order:
            times[name].append(spawned(cmd, stdin))
        floor.append(spawned(line, None))
    rows = []
    for name, cmd, stdin in cases:
        at_start, in_all = libraries_loaded(cmd, stdin)
        rows.append({
            "case": name,
            "wall_ms": med(t[0] for t in times[name]) * 1000,
            "cpu_ms": med(t[1] for t in times[name]) * 1000,
            "vs_line_wall": med(t[0] / f[0] for t, f in zip(times[name], floor)),
            "libraries_at_start": at_start,
            "libraries_in_all": in_all,
        })
    rows.append({"case": "a C++ program printing a line",
                 "wall_ms": med(f[0] for f in floor) * 1000,
                 "cpu_ms": med(f[1] for f in floor) * 1000, "vs_line_wall": 1.0,
                 "libraries_at_start": libraries_loaded(line, None)[0],
                 "libraries_in_all": libraries_loaded(line, None)[1]})
    return rows


def cpu_seconds(pid):
    """Seconds on a processor of a live process's threads so far, to the
    nanosecond (the scheduler's own count; the clock ticks of /proc/PID/stat
    are too coarse for a process that idles)."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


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


class Terminal:
    """vorlan in terminal mode on a pseudo-terminal of its own."""

    def __init__(self, vorlan, args, env=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.environ.update(env or {})
            os.environ["TERM"] = "xterm"
            os.execv(vorlan, [vorlan] + args)
        self.screen = b""

    def type(self, keys):
        os.write(self.fd, keys)

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def drain_all(terminals, seconds):
    """Reads what the terminals show for `seconds` (keeping the last of it)."""
    end = time.monotonic() + seconds
    fds = {t.fd: t for t in terminals}
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        ready, _, _ = select.select(list(fds), [], [], left)
        for fd in ready:
            try:
                t = fds[fd]
                t.screen = (t.screen + os.read(fd, 65536))[-65536:]
            except OSError:
                fds.pop(fd)


def shares(pids, seconds, terminals):
    """Share of one core each process uses over `seconds`."""
    c0, t0 = [cpu_seconds(p) for p in pids], time.monotonic()
    drain_all(terminals, seconds)
    c1, t1 = [cpu_seconds(p) for p in pids], time.monotonic()
    return [(b - a) / (t1 - t0) for a, b in zip(c0, c1)]


LINE_TYPED = b"HELLO THIS IS A LIVE CALL GA\r"


def start_line(t, settle, in_call):
    """Lets a vorlan on a line come up for `settle` seconds; in a call, then
    takes the call (Return at the prompt) and types a line."""
    drain_all([t], settle)
    if in_call:
        t.type(b"\r")
        drain_all([t], 1.5)
        t.type(LINE_TYPED)
        drain_all([t], 1.0)


def live_echo(bench, seconds, in_call):
    """vorlan --realtime on the echo line: [vorlan]."""
    t = Terminal(bench.tools.vorlan, ["--realtime"])
    try:
        start_line(t, 1.0, in_call)
        return shares([t.pid], seconds, [t])
    finally:
        t.close()


class SoundServer:
    """A PulseAudio server of the bench's own with two null sinks, a and b."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pulse")
        os.makedirs(self.dir, exist_ok=True)
        socket = os.path.join(self.dir, "native")
        with open(os.path.join(self.dir, "pa.pa"), "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={socket}\n"
                    "load-module module-null-sink sink_name=a\n"
                    "load-module module-null-sink sink_name=b\n"
                    "load-module module-always-sink\n")
        self.env = {"PULSE_SERVER": "unix:" + socket, "HOME": self.dir,
                    "XDG_RUNTIME_DIR": self.dir}
        env = dict(os.environ, **self.env)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--system=false", "--exit-idle-time=-1", "-n", "-F",
             os.path.join(self.dir, "pa.pa"), "--daemonize=no"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        self.close()
        raise RuntimeError("the sound server did not start")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def live_audio(bench, seconds, in_call, server, card):
    """vorlan on a sound server's null sinks, as a sound card (PortAudio
    through ALSA's pulse device) or as the server's own devices: [vorlan,
    server]."""
    if card:
        args = ["--playback", "pulse", "--capture", "pulse"]
        env = dict(server.env, PULSE_SINK="a", PULSE_SOURCE="b.monitor")
    else:
        args = ["--playback", "a", "--capture", "b.monitor"]
        env = server.env
    t = Terminal(bench.tools.vorlan, ["--line", "audio"] + args, env)
    try:
        start_line(t, 2.0, in_call)
        return shares([t.pid, server.proc.pid], seconds, [t])
    finally:
        t.close()


def live_sip(bench, seconds, in_call, port):
    """Two vorlans on SIP lines on 127.0.0.1, the caller's hotline the
    other: [caller, callee]. In a call, the caller dials, the callee answers
    and the caller types a line."""
    callee = Terminal(bench.tools.vorlan,
                      ["--line", "sip", "--sip-listen", f"127.0.0.1:{port}"])
    caller = Terminal(bench.tools.vorlan,
                      ["--line", "sip", "--sip-listen", f"127.0.0.1:{port + 2}",
                       "--sip-call", f"sip:tty@127.0.0.1:{port}"])
    both = [caller, callee]
    try:
        drain_all(both, 1.5)
        if in_call:
            caller.type(b"7\r")
            # The pulse, the 3 s pause that ends the number, the INVITE.
            for _ in range(100):
                drain_all(both, 0.2)
                if b"Incoming call" in callee.screen:
                    break
            callee.type(b"\r")
            for _ in range(50):
                drain_all(both, 0.2)
                if b"Answered" in caller.screen:
                    break
            if b"Answered" not in caller.screen:
                raise RuntimeError("live, sip line: the call was not answered")
            caller.type(LINE_TYPED)
            drain_all(both, 1.0)
        return shares([caller.pid, callee.pid], seconds, both)
    finally:
        for t in both:
            t.close()


def live_figures(bench, work, seconds, runs, lines):
    """The live shares on each line, idle and in a call, medians of `runs`;
    printed, and returned as {line: {"idle": [...], "call": [...]}}, each
    entry the shares of that line's processes in one run."""
    server = SoundServer(work) if {"card", "server"} & set(lines) else None
    names = {"echo": ["vorlan"], "card": ["vorlan", "sound server"],
             "server": ["vorlan", "sound server"], "sip": ["caller", "callee"]}
    shown = {"echo": "echo line", "card": "sound card", "server": "sound server",
             "sip": "SIP line"}
    out = {}
    try:
        for line in lines:
            out[line] = {}
            for state in ("idle", "call"):
                got = []
                for r in range(runs):
                    in_call = state == "call"
                    if line == "echo":
                        got.append(live_echo(bench, seconds, in_call))
                    elif line in ("card", "server"):
                        got.append(live_audio(bench, seconds, in_call, server, line == "card"))
                    else:
                        got.append(live_sip(bench, seconds, in_call, 25060 + 10 * r))
                out[line][state] = got
                each = ", ".join(f"{n} {100 * med(g[i] for g in got):.2f} %"
                                 for i, n in enumerate(names[line]))
                print(f"live, {shown[line]}, {'idle prompt' if state == 'idle' else 'in a call'}: "
                      f"{each} of a core (medians of {runs})", flush=True)
    finally:
        if server:
            server.close()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    ap.add_argument("--rounds", type=int, default=5, help="rounds of each reading condition")
    ap.add_argument("--runs", type=int, default=5, help="conversations a machine")
    ap.add_argument("--live-seconds", type=float, default=10.0)
    ap.add_argument("--live-runs", type=int, default=3, help="runs of each live measure")
    ap.add_argument("--lines", default="echo,card,server,sip",
                    help="comma-separated lines for the live measures: echo, card (the sound "
                    "card: PortAudio through ALSA's pulse device), server (the sound server's "
                    "own devices), sip")
    ap.add_argument("--startup-runs", type=int, default=31, help="runs of each start-up case")
    ap.add_argument("--skip", default="",
                    help="comma-separated: reading,startup,conversation,live")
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
        if "startup" not in skip:
            rows = startup(bench, work, args.startup_runs)
            figures["startup"] = rows
            print(f"start-up (medians of {args.startup_runs} runs in turn):")
            for r in rows:
                print(f"  {r['case']}: wall {r['wall_ms']:.1f} ms, CPU {r['cpu_ms']:.1f} ms, "
                      f"{r['vs_line_wall']:.2f}x the line printer's wall time; shared "
                      f"libraries {r['libraries_at_start']} at start, {r['libraries_in_all']} "
                      "in all", flush=True)
        if "conversation" not in skip:
            rows = conversation(bench, work, args.runs)
            figures["conversation"] = rows
            for r in rows:
                print(f"conversation on the echo line ({r['machine']}): {r['speed']:.0f}x real "
                      f"time ({r['virtual_s']:.0f} s virtual in {r['wall_s']:.3f} s), CPU/wall "
                      f"{r['cpu_over_wall']:.2f}", flush=True)
        if "live" not in skip:
            figures["live"] = live_figures(bench, work, args.live_seconds, args.live_runs,
                                           args.lines.split(","))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
