#!/usr/bin/env python3
"""Vorlan's receiver against two other TTY modems on the same impaired audio.

Run through bench/peers/run, which builds what it needs first. One run:

1. sends a fixed text (bench/peers/text.txt) once with spandsp's transmitter
   (spandsp_tty tx, a line at a time) and once with Vorlan's (--line-out);
2. passes each recording through impairments (bench/peers/impair): band noise
   from +20 dB signal-to-noise ratio down to where every receiver fails, tone
   frequency offsets, bit-rate errors, levels and clipping;
3. reads every result with Vorlan (batch, --line-in), minimodem and
   spandsp_tty rx, and scores the character error rate against what each
   receiver should read;
4. writes docs/peers.md and docs/peers_cer.png and prints a summary line;
5. times reading a 200-second recording (Vorlan against minimodem) and a
   whole conversation on the echo line.
"""

import argparse
import concurrent.futures
import itertools
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TIMER_HZ = 1193182
TICK_HZ = TIMER_HZ / 305  # the system's tick: timer 0 at divisor 305

# ---------------------------------------------------------------- Baudot

# Codes 0-31 in letters and in figures, as Vorlan's codec has them (None: a
# shift code). spandsp reads figures H and G as = and +, and sends # with the
# code of $, so the text has neither # nor &.
LETTERS = ["\b", "E", "\n", "A", " ", "S", "I", "U", "\r", "D", "R", "J", "N", "F", "C", "K",
           "T", "Z", "L", "W", "H", "Y", "P", "Q", "O", "B", "G", None, "M", "X", "V", None]
FIGURES = ["\b", "3", "\n", "-", " ", "\a", "8", "7", "\r", "$", "4", "'", ",", "!", ":", "(",
           "5", '"', ")", "2", "#", "6", "0", "1", "9", "?", "&", None, ".", "/", ";", None]
LTRS, FIGS, SPACE, LF = 31, 27, 4, 2


def code_of(ch):
    """(code, shift): shift 'L', 'F', or 'E' for a code that is the same in both."""
    for code in range(32):
        in_l, in_f = LETTERS[code] == ch, FIGURES[code] == ch
        if in_l and in_f:
            return code, "E"
        if in_l:
            return code, "L"
        if in_f:
            return code, "F"
    raise ValueError(f"no Baudot code for {ch!r}")


def send_vorlan(lines):
    """Codes Vorlan's transmitter sends for the lines typed, each ended with
    Return: CR, and LF before the key after it. It announces the shift at the
    start of the turn and after every line feed, otherwise only on a change
    (so none after a space)."""
    chars = "\r\n".join(lines) + "\r"
    codes, tx_state, shift_state = [], None, "L"
    for ch in chars:
        code, kind = code_of(ch)
        shift = shift_state if kind == "E" else kind
        if shift != tx_state:
            codes.append(LTRS if shift == "L" else FIGS)
        tx_state = shift_state = shift
        codes.append(code)
        if code == LF:
            tx_state = "after LF"
    return codes


def send_spandsp(lines):
    """Codes spandsp's transmitter sends, one line (with CR LF) per recording:
    a shift first, then one only on a change; none after a space or a line
    feed (found by reading its audio)."""
    codes = []
    for line in lines:
        state = None
        for ch in line + "\r\n":
            code, kind = code_of(ch)
            if kind != "E" and kind != state:
                codes.append(LTRS if kind == "L" else FIGS)
                state = kind
            codes.append(code)
    return codes


def read_codes(codes, unshift_on_space):
    """What a receiver shows for the codes: in letters at first, each shift
    code holding until the next; with unshift_on_space a space also returns
    it to letters."""
    out, state = [], "L"
    for code in codes:
        if code == LTRS:
            state = "L"
        elif code == FIGS:
            state = "F"
        else:
            out.append((LETTERS if state == "L" else FIGURES)[code])
            if unshift_on_space and code == SPACE:
                state = "L"
    return "".join(out)


def normalise(text):
    """Every run of CR and LF one line end; none at either end."""
    return re.sub(r"[\r\n]+", "\n", text).strip("\n")


def edit_distance(a, b):
    """Levenshtein distance (bit-parallel, Myers and Hyyrö)."""
    m = len(a)
    if m == 0:
        return len(b)
    peq = {}
    for i, c in enumerate(a):
        peq[c] = peq.get(c, 0) | (1 << i)
    full = (1 << m) - 1
    top = 1 << (m - 1)
    pv, mv, score = full, 0, m
    for c in b:
        eq = peq.get(c, 0)
        xv = eq | mv
        xh = (((eq & pv) + pv) ^ pv) | eq
        ph = mv | (~(xh | pv) & full)
        mh = pv & xh
        if ph & top:
            score += 1
        elif mh & top:
            score -= 1
        ph = ((ph << 1) | 1) & full
        mh = (mh << 1) & full
        pv = mh | (~(xv | ph) & full)
        mv = ph & xv
    return score


def cer(expected, got):
    e, g = normalise(expected), normalise(got)
    return edit_distance(e, g) / max(1, len(e))


# ---------------------------------------------------------------- receivers


class Tools:
    def __init__(self, build):
        self.vorlan = os.path.join(build, "src/app/vorlan")
        self.spandsp_tty = os.path.join(build, "tests/app/peers/spandsp_tty")
        self.impair = os.path.join(build, "bench/peers/impair")
        for path in (self.vorlan, self.spandsp_tty, self.impair):
            if not os.access(path, os.X_OK):
                sys.exit(f"peers: {path} is not built")
        self.minimodem = "minimodem"


CONNECTED = "+++ Connected +++ <Ctrl-C> disconnects\r\n"


def vorlan_call_text(out):
    """The text a batch run of vorlan showed during the call."""
    at = out.find(CONNECTED)
    if at < 0:
        return ""
    text = out[at + len(CONNECTED):]
    end = text.find("+++ Disconnected +++")
    if end >= 0:
        text = text[:end]
    hang_up = text.rfind("^C")
    if hang_up >= 0:
        text = text[:hang_up]
    return text.replace("<BEL>", "\a")


def run_text(cmd, stdin=b""):
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {p.returncode}: {p.stderr.decode()[:300]}")
    return p.stdout.decode("latin-1")


def minimodem_cmd(path):
    return ["minimodem", "--rx", "--baudot", "--stopbits", "1.5", "-M", "1400", "-S", "1800",
            "-q", "-f", path, "45.45"]


RECEIVERS = ["vorlan", "minimodem", "spandsp"]
NAMES = {"vorlan": "Vorlan", "minimodem": "minimodem", "spandsp": "spandsp"}
# The one true difference between the receivers that the text meets:
# minimodem returns to letters after a space, the others stay in figures.
UNSHIFT_ON_SPACE = {"vorlan": False, "minimodem": True, "spandsp": False}


def read_with(tools, receiver, path):
    if receiver == "vorlan":
        return vorlan_call_text(run_text([tools.vorlan, "--line", "none", "--line-in", path],
                                         b"\r"))
    if receiver == "minimodem":
        return run_text(minimodem_cmd(path))
    return run_text([tools.spandsp_tty, "rx", path])


# ---------------------------------------------------------------- the bench


class Bench:
    def __init__(self, tools, work, lines, workers):
        self.tools, self.work, self.lines, self.workers = tools, work, lines, workers
        self.sent = {"spandsp": send_spandsp(lines), "vorlan": send_vorlan(lines)}
        self.text = "\n".join(lines)
        self.expected = {
            (tx, rx): read_codes(self.sent[tx], UNSHIFT_ON_SPACE[rx])
            for tx in self.sent for rx in RECEIVERS}
        self.sources = {}
        self.names = itertools.count(1)

    def make_sources(self):
        spandsp_parts = []
        for i, line in enumerate(self.lines):
            part = os.path.join(self.work, f"spandsp_line{i}.wav")
            subprocess.run([self.tools.spandsp_tty, "tx", line + "\r\n", part], check=True)
            spandsp_parts.append(part)
        vorlan_raw = os.path.join(self.work, "vorlan_raw.wav")
        keys = ("\r" + "\n".join(self.lines) + "\n").encode()
        run_text([self.tools.vorlan, "--line", "none", "--line-out", vorlan_raw], keys)
        # Each transmitter's recording with the silence around it cut to the
        # same lead and tail, at the reference level.
        for tx, parts in (("spandsp", spandsp_parts), ("vorlan", [vorlan_raw])):
            path = os.path.join(self.work, f"{tx}.wav")
            run_text([self.tools.impair, path] + parts)
            self.sources[tx] = path

    def impaired(self, tx, args, name):
        path = os.path.join(self.work, f"{name}.wav")
        info = run_text([self.tools.impair] + args + [path, self.sources[tx]])
        return path, info.strip()

    def point(self, tx, args, receivers=RECEIVERS):
        """Impairs tx's recording with args and reads it with each receiver:
        {receiver: error rate}, with the readings."""
        name = f"p{next(self.names)}_{tx}"
        path, _ = self.impaired(tx, args, name)
        result = {}
        for rx in receivers:
            got = read_with(self.tools, rx, path)
            result[rx] = {"cer": cer(self.expected[(tx, rx)], got), "got": got}
        os.remove(path)
        return result

    def map(self, jobs):
        """Runs point() for each (tx, args) in parallel, in order."""
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            return list(pool.map(lambda j: self.point(*j), jobs))


def check_clean(bench):
    """Reads each clean recording; the readings must be what the models say.
    Returns {(tx, rx): (matches model, error rate against the text as sent)}."""
    out = {}
    jobs = [(tx, []) for tx in bench.sources]
    for (tx, _), res in zip(jobs, bench.map(jobs)):
        for rx in RECEIVERS:
            got = res[rx]["got"]
            model = bench.expected[(tx, rx)]
            out[(tx, rx)] = {
                "matches_model": normalise(got) == normalise(model),
                "cer_model": res[rx]["cer"],
                "cer_text": cer(bench.text, got),
                "got": normalise(got),
            }
    return out


# Noise start values: each point of the sweep is the mean over this many
# independent noises, so that a threshold does not hang on one of them.
NOISES = (7001, 7002, 7003)


def snr_sweep(bench, tx, start=20, floor=-20, fail=0.5):
    """Error rates from start down in 1 dB steps until every receiver fails."""
    rows = {}
    snr = start
    step = max(1, bench.workers // len(NOISES))
    while snr >= floor:
        batch = list(range(snr, max(floor, snr - step + 1) - 1, -1))
        jobs = [(tx, ["--snr", str(s), "--noise-start", str(n)]) for s in batch for n in NOISES]
        results = bench.map(jobs)
        for i, s in enumerate(batch):
            mine = results[i * len(NOISES):(i + 1) * len(NOISES)]
            rows[s] = {rx: statistics.mean(r[rx]["cer"] for r in mine) for rx in RECEIVERS}
        lowest = batch[-1]
        if all(rows[lowest][rx] >= fail for rx in RECEIVERS):
            break
        snr = lowest - 1
    return rows


def threshold(rows, rx, limit=0.01):
    """The lowest SNR from which up every measured point is at or below limit."""
    best = None
    for s in sorted(rows, reverse=True):
        if rows[s][rx] > limit:
            break
        best = s
    return best


TOLERANCE = (
    [("shift", f"{hz:+d} Hz", ["--shift", str(hz)]) for hz in (-30, -15, -5, 0, 5, 15, 30)]
    + [("scale", f"{p:+d} %", ["--scale", str(p)]) for p in (-5, 5)]
    + [("rate", f"{p:+d} %", ["--rate", str(p)]) for p in (-3, -1, 1, 3)]
    + [("level", f"{d} dBFS", ["--level", str(d)]) for d in (0, -10, -20, -30, -40, -45)]
    + [("clip", f"{d} dB over", ["--clip", str(d)]) for d in (0, 6, 12, 20)]
)
TOLERANCE_SNR = 20


# Vorlan's comparator has hysteresis by default (--squelch, -26 dBFS), so that
# noise on a quiet line reads as silence; these rows show what that costs
# and buys against a plain comparator.
PLAIN = [("snr", "20 dB SNR", ["--snr", "20"])] + [
    ("level", f"{d} dBFS", ["--snr", "20", "--level", str(d)]) for d in (-20, -30, -45)]


def plain_comparator(bench, tx):
    """Vorlan with --squelch off next to its default on the same audio."""
    jobs = [(tx, args) for _, _, args in PLAIN]

    def one(job):
        tx_, args = job
        name = f"p{next(bench.names)}_{tx_}"
        path, _ = bench.impaired(tx_, args, name)
        expected = bench.expected[(tx_, "vorlan")]
        out = {}
        for label, extra in (("default", []), ("plain", ["--squelch", "off"])):
            got = vorlan_call_text(run_text([bench.tools.vorlan, "--line", "none", "--line-in",
                                             path] + extra, b"\r"))
            out[label] = cer(expected, got)
        os.remove(path)
        return out

    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        return list(pool.map(one, jobs))


def tolerance(bench, tx):
    jobs = [(tx, ["--snr", str(TOLERANCE_SNR)] + args) for _, _, args in TOLERANCE]
    return [{rx: r[rx]["cer"] for rx in RECEIVERS} for r in bench.map(jobs)]


# Vorlan's exact limits at 20 dB: option, largest magnitude searched, step.
LIMITS = [("shift", "Hz", 300.0, 1.0), ("scale", "%", 20.0, 0.1), ("rate", "%", 10.0, 0.05)]


def vorlan_limits(bench, tx):
    """For each axis and direction the largest offset (to the search step)
    at which Vorlan's error rate is still at or below 1 %, by bisection."""

    def ok(option, value):
        args = ["--snr", str(TOLERANCE_SNR), f"--{option}", f"{value:g}"]
        return bench.point(tx, args, ["vorlan"])["vorlan"]["cer"] <= 0.01

    def search(option, sign, top, step):
        lo, hi = 0.0, top
        if ok(option, sign * hi):
            return f">= {sign * hi:+g}"
        while hi - lo > step * 1.5:
            mid = round((lo + hi) / 2 / step) * step
            if ok(option, sign * mid):
                lo = mid
            else:
                hi = mid
        return f"{sign * lo:+g}"

    jobs = [(o, s, t, st) for o, _, t, st in LIMITS for s in (-1, 1)]
    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        found = list(pool.map(lambda j: search(*j), jobs))
    out = {}
    for (o, s, _, _), value in zip(jobs, found):
        out.setdefault(o, {})[s] = value
    return out


# ---------------------------------------------------------------- speed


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


def reading_speed(bench, runs):
    path, info = bench.impaired("vorlan", ["--snr", "20", "--repeat-to", "200"], "long")
    keys = os.path.join(bench.work, "return.keys")
    with open(keys, "wb") as f:
        f.write(b"\r")
    vorlan = [bench.tools.vorlan, "--line", "none", "--line-in", path]
    minimodem = minimodem_cmd(path)
    timed(vorlan, keys)
    timed(minimodem)
    pairs = []
    for i in range(runs):
        # Alternating which goes first, so neither always finds a warm machine.
        if i % 2 == 0:
            v, m = timed(vorlan, keys), timed(minimodem)
        else:
            m, v = timed(minimodem), timed(vorlan, keys)
        pairs.append((v, m))
    seconds = float(re.search(r": ([0-9.]+) s at", info).group(1))
    return {
        "runs": runs,
        "seconds": seconds,
        "vorlan_wall": statistics.median(p[0][0] for p in pairs),
        "minimodem_wall": statistics.median(p[1][0] for p in pairs),
        "ratio_wall": statistics.median(p[0][0] / p[1][0] for p in pairs),
        "ratio_cpu": statistics.median(p[0][1] / max(1e-6, p[1][1]) for p in pairs),
    }


def conversation_speed(bench, runs):
    keys = os.path.join(bench.work, "conversation.keys")
    with open(keys, "wb") as f:
        f.write(("\r" + "\n".join(bench.lines) + "\n").encode())
    trace = os.path.join(bench.work, "conversation.jsonl")
    cmd = [bench.tools.vorlan, "--trace", trace]
    timed(cmd, keys)
    results = []
    for _ in range(runs):
        wall, _ = timed(cmd, keys)
        with open(trace) as f:
            last = None
            for line in f:
                if line.strip():
                    last = line
        virtual = json.loads(last)["clk"] / TIMER_HZ
        results.append((virtual, wall))
    # Both ends must have shown the whole text: a check that the run was a real call.
    shown = vorlan_call_text(run_text(cmd, open(keys, "rb").read()))
    echoed = normalise(shown).count("BYE BYE SK SK")
    return {
        "virtual_s": statistics.median(r[0] for r in results),
        "wall_s": statistics.median(r[1] for r in results),
        "speed": statistics.median(r[0] / r[1] for r in results),
        "echoed": echoed >= 2,
    }


# ---------------------------------------------------------------- report


def pct(x):
    return "—" if x is None else f"{100 * x:.1f}"


def db(x):
    return "none" if x is None else f"{x:+d}"


def plot(sweeps, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(sweeps), figsize=(11, 4.2), sharey=True)
    styles = {"vorlan": ("tab:red", "o"), "minimodem": ("tab:blue", "s"),
              "spandsp": ("tab:green", "^")}
    for ax, (tx, rows) in zip(axes, sweeps.items()):
        snrs = sorted(rows)
        for rx in RECEIVERS:
            colour, marker = styles[rx]
            ys = [max(100 * rows[s][rx], 0.05) for s in snrs]
            ax.plot(snrs, ys, marker=marker, color=colour, label=NAMES[rx], markersize=4)
        ax.axhline(1.0, color="grey", linestyle="--", linewidth=0.8)
        ax.set_yscale("log")
        ax.set_ylim(0.04, 300)
        ax.set_xlabel("SNR in the 300–3400 Hz band (dB)")
        ax.set_title(f"text sent by {NAMES[tx]}'s transmitter")
        ax.grid(True, which="both", alpha=0.3)
        ax.invert_xaxis()
    axes[0].set_ylabel("character error rate (%), 0 drawn at 0.05")
    axes[0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def report(bench, clean, sweeps, tol, plain, limits, reading, conversation, md_path,
           png_name):
    txs = list(sweeps)
    thresholds = {tx: {rx: threshold(sweeps[tx], rx) for rx in RECEIVERS} for tx in txs}
    margins = {}
    for tx in txs:
        peers = [thresholds[tx][rx] for rx in RECEIVERS if rx != "vorlan"
                 and thresholds[tx][rx] is not None]
        v = thresholds[tx]["vorlan"]
        margins[tx] = None if v is None or not peers else v - min(peers)
    L = []
    L.append("# Vorlan against other TTY modems\n")
    L.append("Made by `bench/peers/run`; every figure here comes from one run. "
             f"The text is `bench/peers/text.txt` ({len(bench.text)} characters, "
             f"{len(bench.lines)} lines), sent once by spandsp's transmitter (`spandsp_tty tx`, "
             "a line at a time) and once by Vorlan's (`--line-out`), each recording cut to "
             "0.3 s of silence before and 0.5 s after, tones at −15 dBFS peak (lower where the "
             "noise would otherwise pass −16.5 dBFS rms). The same files "
             "go to Vorlan (batch, `--line-in`), minimodem and `spandsp_tty rx`. Error rate: "
             "edit distance over the expected text's length, every run of CR and LF counted "
             "as one line end. Noise: white Gaussian noise in the 300–3400 Hz band from fixed "
             "start values, the ratio taken against the tones' power in that band while they "
             f"are on; each point of the SNR sweep is the mean of {len(NOISES)} noises.\n")
    L.append(f"![character error rate against SNR]({png_name})\n")
    L.append("## 1 % thresholds\n")
    L.append("The lowest SNR from which up every point of the sweep has an error rate at or "
             "below 1 %.\n")
    L.append("| receiver | " + " | ".join(f"{NAMES[tx]}'s transmitter" for tx in txs) + " |")
    L.append("|---|" + "---|" * len(txs))
    for rx in RECEIVERS:
        L.append(f"| {NAMES[rx]} | " + " | ".join(f"{db(thresholds[tx][rx])} dB" for tx in txs)
                 + " |")
    L.append("| Vorlan's margin to the best peer | "
             + " | ".join(f"{db(margins[tx])} dB" for tx in txs) + " |\n")
    L.append("What the margin is made of: Vorlan's receiver (fixed; the front end before it is "
             "a linear band-pass and a comparator) reads the comparator once a tick (3912 Hz; "
             "one bit: above zero or not) and calls a bit space when eight ticks in a row "
             "alternate, somewhere in a window of about 35 of the bit's 86 ticks; otherwise "
             "mark. It throws away the "
             "amplitude, uses about a third of each bit and has no carrier detection, so noise "
             "in a silence can start a character (the spandsp recording has a silence before "
             "every line, which is where most of its errors at 2–5 dB fall). The peers "
             "correlate the tones over whole bits and wait for a carrier.\n")
    L.append("## What each receiver should read\n")
    L.append("Both transmitters stay in figures across a space: neither sends a figures shift "
             "before a figure that follows a space in figures. spandsp's transmitter does send "
             "a letters shift before a letter there, and, like Vorlan's, a shift at the start; "
             "unlike Vorlan's it sends none after a line feed. Vorlan and spandsp's receiver "
             "stay in figures across a space too; minimodem's receiver returns to letters "
             "after one, so it reads such a figure as its letter. That is a true difference, "
             "not noise: each receiver is scored against what its own rule makes of the codes "
             "sent, and on the clean recordings:\n")
    L.append("| transmitter | receiver | reads as its rule says | error rate against the text "
             "as sent |")
    L.append("|---|---|---|---|")
    for (tx, rx), c in clean.items():
        L.append(f"| {NAMES[tx]} | {NAMES[rx]} | {'yes' if c['matches_model'] else 'NO'} | "
                 f"{pct(c['cer_text'])} % |")
    diffs = [(a, b) for a, b in zip(normalise(bench.text),
                                    normalise(bench.expected[("vorlan", "minimodem")])) if a != b]
    if diffs:
        L.append("\nminimodem's rule changes " + str(len(diffs)) + " characters of this text: "
                 + ", ".join(f"`{a}`→`{b}`" for a, b in diffs) + ".")
    for (tx, rx), c in clean.items():
        if not c["matches_model"]:
            L.append(f"\n{rx} on clean audio from {tx}: read `{c['got'][:200]!r}`.")
    L.append("")
    L.append("## Error rate (%) against SNR\n")
    head = ("| SNR (dB) | "
            + " | ".join(f"{NAMES[rx]} ({NAMES[tx]} tx)" for tx in txs for rx in RECEIVERS) + " |")
    L.append(head)
    L.append("|---|" + "---|" * (len(txs) * len(RECEIVERS)))
    for s in sorted(set().union(*[set(sweeps[tx]) for tx in txs]), reverse=True):
        cells = [pct(sweeps[tx][s][rx]) if s in sweeps[tx] else "" for tx in txs
                 for rx in RECEIVERS]
        L.append(f"| {s:+d} | " + " | ".join(cells) + " |")
    L.append("")
    L.append(f"## Error rate (%) at {TOLERANCE_SNR} dB SNR with one more impairment\n")
    L.append("Shift: both tones moved by the same number of hertz (single sideband). Scale: "
             "both tones' frequencies off by that share, timing kept. Rate: the bit rate off by "
             "that share (resampled), tones kept. Level: the tones' peak (noise scaled with "
             "them). Clip: the line (tones and noise) driven that far past full scale, the tones' "
             "peak that far above it, and hard clipped at full scale.\n")
    L.append(head.replace("SNR (dB)", "impairment"))
    L.append("|---|" + "---|" * (len(txs) * len(RECEIVERS)))
    for i, (kind, label, _) in enumerate(TOLERANCE):
        cells = [pct(tol[tx][i][rx]) for tx in txs for rx in RECEIVERS]
        L.append(f"| {kind} {label} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("Vorlan's comparator with and without its hysteresis (`--squelch`, by default "
             "−26 dBFS after the filter), error rate (%):\n")
    L.append("| audio | " + " | ".join(f"{v} ({NAMES[tx]} tx)" for tx in txs
                                      for v in ("default", "--squelch off")) + " |")
    L.append("|---|" + "---|" * (2 * len(txs)))
    for i, (_, label, _) in enumerate(PLAIN):
        cells = [pct(plain[tx][i][v]) for tx in txs for v in ("default", "plain")]
        L.append(f"| {label} | " + " | ".join(cells) + " |")
    L.append("\nWith a plain comparator the noise in the silences between and around the "
             "transmissions (the spandsp recording has one after every line) is read as "
             "characters at any level; the hysteresis stops that while the noise stays under "
             "it, and stops the tones too once they fall under it.\n")
    L.append(f"Vorlan's limits at {TOLERANCE_SNR} dB SNR: the largest offsets at which its "
             "error rate stays at or below 1 % (bisection, to 1 Hz, 0.1 % and 0.05 %):\n")
    L.append("| offset | " + " | ".join(f"{NAMES[tx]}'s transmitter" for tx in txs) + " |")
    L.append("|---|" + "---|" * len(txs))
    for option, unit, _, _ in LIMITS:
        cells = [f"{limits[tx][option][-1]} … {limits[tx][option][1]} {unit}" for tx in txs]
        L.append(f"| {option} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("## Speed\n")
    L.append(f"Reading a {reading['seconds']:.0f}-second recording (Vorlan's transmission "
             f"repeated, 20 dB SNR), {reading['runs']} runs of each, alternating: Vorlan {reading['vorlan_wall']:.3f} s, "
             f"minimodem {reading['minimodem_wall']:.3f} s (medians); Vorlan/minimodem "
             f"{reading['ratio_wall']:.2f} in wall time, {reading['ratio_cpu']:.2f} in CPU "
             "time (medians of the pairs' ratios).\n")
    ticks = max(1.0, reading["seconds"] * TICK_HZ)
    L.append(f"What Vorlan's time is made of: the system's timer interrupt runs "
             f"{TICK_HZ:.0f} times a virtual second, {ticks:,.0f} times for this recording, each "
             "on the virtual PC as on the real one (the cassette input read through the front "
             "end, the receiver's step, the interrupt's entry and end), with the foreground's "
             "polling in between; the rounds of a polling loop that find nothing new are passed "
             "over at once. All told that is "
             f"{1e9 * reading['vorlan_wall'] / ticks:.0f} ns of host time a tick here; the "
             "work grows with the ticks, not with the audio's samples.\n")
    L.append(f"A conversation on the echo line (the text typed, the far end typing it back): "
             f"{conversation['virtual_s']:.1f} virtual seconds in {conversation['wall_s']:.3f} s, "
             f"{conversation['speed']:.0f}× real time"
             + ("" if conversation["echoed"] else " (the echo did NOT come back whole)") + ". "
             "The two ends run in step, each on its own thread, in blocks of the line's delay "
             f"(5 ms): {conversation['virtual_s'] / 0.005:,.0f} blocks, "
             f"{1e6 * conversation['wall_s'] / max(1.0, conversation['virtual_s'] / 0.005):.1f} µs each, "
             f"for the {2 * TICK_HZ * 0.005:.0f} ticks of the two machines in a block and the "
             "line's audio between them.\n")
    with open(md_path, "w") as f:
        f.write("\n".join(L))
    return thresholds, margins


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/default"))
    ap.add_argument("--docs", default=os.path.join(ROOT, "docs"))
    ap.add_argument("--work", help="folder for the audio (default: a temporary one)")
    ap.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)),
                    help="runs at once (default: one per processor this may use)")
    ap.add_argument("--speed-runs", type=int, default=7)
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: "
                    "sweep,tolerance,limits,speed")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    tools = Tools(args.build)
    with open(os.path.join(HERE, "text.txt")) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    tmp = None
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        work = args.work
    else:
        tmp = tempfile.TemporaryDirectory(prefix="vorlan-peers-")
        work = tmp.name
    started = time.time()
    bench = Bench(tools, work, lines, args.workers)
    bench.make_sources()
    clean = check_clean(bench)
    print("clean recordings read", flush=True)
    sweeps = {tx: ({} if "sweep" in skip else snr_sweep(bench, tx)) for tx in bench.sources}
    print("SNR sweeps done", flush=True)
    tol = {tx: (tolerance(bench, tx) if "tolerance" not in skip
                else [{rx: None for rx in RECEIVERS} for _ in TOLERANCE]) for tx in bench.sources}
    plain = {tx: (plain_comparator(bench, tx) if "tolerance" not in skip
                  else [{"default": None, "plain": None} for _ in PLAIN]) for tx in bench.sources}
    print("tolerance rows done", flush=True)
    limits = {tx: (vorlan_limits(bench, tx) if "limits" not in skip
                   else {o: {-1: "?", 1: "?"} for o, _, _, _ in LIMITS}) for tx in bench.sources}
    print("limits done", flush=True)
    if "speed" in skip:
        reading = {"runs": 0, "seconds": 0, "vorlan_wall": 0, "minimodem_wall": 0, "ratio_wall": 0,
                   "ratio_cpu": 0}
        conversation = {"virtual_s": 0, "wall_s": 1, "speed": 0, "echoed": True}
    else:
        reading = reading_speed(bench, args.speed_runs)
        conversation = conversation_speed(bench, max(3, args.speed_runs // 2))
    os.makedirs(args.docs, exist_ok=True)
    png = "peers_cer.png"
    if sweeps and all(sweeps.values()):
        plot(sweeps, os.path.join(args.docs, png))
    thresholds, margins = report(bench, clean, sweeps, tol, plain, limits, reading,
                                 conversation, os.path.join(args.docs, "peers.md"), png)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"thresholds": thresholds, "margins": margins, "sweeps": sweeps,
                   "tolerance": tol, "plain": plain, "limits": limits, "reading": reading,
                   "conversation": conversation}, f, indent=1, default=str)
    txs = list(sweeps)
    parts = [f"{rx} " + "/".join(db(thresholds[tx][rx]) for tx in txs) for rx in RECEIVERS]
    print(f"1% thresholds in dB SNR ({' / '.join(t + ' tx' for t in txs)}): " + ", ".join(parts)
          + "; Vorlan's margin to the best peer " + "/".join(db(margins[t]) for t in txs)
          + f" dB; reading {reading['seconds']:.0f} s: Vorlan/minimodem "
          f"{reading['ratio_wall']:.2f}; conversation {conversation['speed']:.0f}x real time "
          f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    main()
