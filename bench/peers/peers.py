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
        self.print_line = os.path.join(build, "bench/speed/print_line")
        self.one_bit = os.path.join(build, "bench/peers/one_bit")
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
# The transmitters whose recordings are read.
TXS = ["spandsp", "vorlan"]
NAMES = {"vorlan": "Vorlan", "minimodem": "minimodem", "spandsp": "spandsp",
         "before": "Vorlan before"}
# The one true difference between the receivers that the text meets:
# minimodem returns to letters after a space, the others stay in figures.
UNSHIFT_ON_SPACE = {"vorlan": False, "minimodem": True, "spandsp": False, "before": False}


# What the earlier Vorlan (--before) was, for the page.
BEFORE_WHAT = ("its cassette input before a carrier's close waited longer while the band's "
               "energy held up (a voice louder than the tones over them)")


def add_before(path):
    """Reads with an earlier vorlan binary too, next to the current one
    (receiver "before"), run with its own defaults."""
    RECEIVERS.insert(1, "before")
    Tools.before = path


def read_with(tools, receiver, path):
    if receiver in ("vorlan", "before"):
        binary = tools.vorlan if receiver == "vorlan" else tools.before
        return vorlan_call_text(run_text([binary, "--line", "none", "--line-in", path], b"\r"))
    if receiver == "minimodem":
        return run_text(minimodem_cmd(path))
    return run_text([tools.spandsp_tty, "rx", path])


# ---------------------------------------------------------------- turns

# Short turns, each sent on its own after a second of silence, each starting
# in the other shift than the one before ended in (the receiver starts in
# letters): a turn whose first code, its shift, is lost reads its first
# characters in the wrong shift.
TURNS = ["12 IS OK GA", "4:30 OR 5", "YES 5:45", "OK GA", "9 AM GA", "2 OR 3 PM 10",
         "FINE SEE YOU 11", "BYE SK"]


def turn_starts_read(expected, got):
    """How many turns' first characters (each line's first) the reading has,
    aligned by edit distance, as (read, turns)."""
    import difflib
    e, g = normalise(expected), normalise(got)
    starts, at = [], 0
    for line in e.split("\n"):
        starts.append(at)
        at += len(line) + 1
    matched = set()
    for a, _, size in difflib.SequenceMatcher(None, e, g, autojunk=False).get_matching_blocks():
        matched.update(range(a, a + size))
    return sum(1 for i in starts if i in matched), len(starts)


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
        # The turns: each its own transmission after a silence.
        self.turn_sent = {"spandsp": send_spandsp(TURNS),
                          "vorlan": [c for t in TURNS for c in send_vorlan([t])]}
        self.turn_expected = {
            (tx, rx): read_codes(self.turn_sent[tx], UNSHIFT_ON_SPACE[rx])
            for tx in self.turn_sent for rx in RECEIVERS}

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
        # The turns, a second of silence between them.
        parts = {"spandsp": [], "vorlan": []}
        for i, turn in enumerate(TURNS):
            part = os.path.join(self.work, f"spandsp_turn{i}.wav")
            subprocess.run([self.tools.spandsp_tty, "tx", turn + "\r\n", part], check=True)
            parts["spandsp"].append(part)
            part = os.path.join(self.work, f"vorlan_turn{i}.wav")
            run_text([self.tools.vorlan, "--line", "none", "--line-out", part],
                     ("\r" + turn + "\n").encode())
            parts["vorlan"].append(part)
        for tx, files in parts.items():
            path = os.path.join(self.work, f"{tx}_turns.wav")
            run_text([self.tools.impair, "--gap", "1", path] + files)
            self.sources[tx + "_turns"] = path

    def impaired(self, tx, args, name, source=None):
        """tx's recording (or `source`'s) through impair with args; the
        pseudo-option --mulaw then takes it through G.711 mu-law and back."""
        path = os.path.join(self.work, f"{name}.wav")
        mulaw = "--mulaw" in args
        args = [a for a in args if a != "--mulaw"]
        info = run_text([self.tools.impair] + args + [path, self.sources[source or tx]])
        if mulaw:
            coded = os.path.join(self.work, f"{name}_ulaw.wav")
            subprocess.run(["sox", path, "-e", "u-law", coded], check=True)
            subprocess.run(["sox", coded, "-e", "signed-integer", "-b", "16", path], check=True)
            os.remove(coded)
        return path, info.strip()

    def point(self, tx, args, receivers=RECEIVERS, turns=False):
        """Impairs tx's recording (its turns, with `turns`) with args and
        reads it with each receiver: {receiver: error rate}, with the
        readings (and with turns, how many turns' first characters were
        read)."""
        name = f"p{next(self.names)}_{tx}"
        path, _ = self.impaired(tx, args, name, tx + "_turns" if turns else None)
        result = {}
        for rx in receivers:
            got = read_with(self.tools, rx, path)
            expected = (self.turn_expected if turns else self.expected)[(tx, rx)]
            result[rx] = {"cer": cer(expected, got), "got": got}
            if turns:
                result[rx]["starts"] = turn_starts_read(expected, got)
        os.remove(path)
        return result

    def map(self, jobs):
        """Runs point() for each (tx, args[, receivers, turns]) in parallel, in order."""
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            return list(pool.map(lambda j: self.point(*j), jobs))



def check_clean(bench):
    """Reads each clean recording; the readings must be what the models say.
    Returns {(tx, rx): (matches model, error rate against the text as sent)}."""
    out = {}
    jobs = [(tx, []) for tx in TXS]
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


# The recordings the SNR is swept on: the tones at the reference level
# (-15 dBFS peak, the noise added under them), and the whole line, tones and
# noise, brought to a peak of -10 and of -30 dBFS, as a sound card set to an
# ordinary capture level records it.
RECORDINGS = [("tones −15 dBFS", []), ("line peak −10 dBFS", ["--peak", "-10"]),
              ("line peak −30 dBFS", ["--peak", "-30"])]


def snr_sweep(bench, tx, extra=(), start=20, floor=-20, fail=0.5, receivers=None):
    """Error rates from start down in 1 dB steps until every receiver fails,
    and at each point whether every turn's first character was read (the
    turns recording with the same impairment, every noise)."""
    receivers = receivers or RECEIVERS
    rows = {}
    snr = start
    step = max(1, bench.workers // len(NOISES))
    while snr >= floor:
        batch = list(range(snr, max(floor, snr - step + 1) - 1, -1))
        jobs = []
        for s in batch:
            for n in NOISES:
                args = ["--snr", str(s), "--noise-start", str(n)] + list(extra)
                jobs.append((tx, args, receivers, False))
                jobs.append((tx, args, receivers, True))
        results = bench.map(jobs)
        per = 2 * len(NOISES)
        for i, s in enumerate(batch):
            mine = results[i * per:(i + 1) * per]
            text, turns = mine[0::2], mine[1::2]
            rows[s] = {rx: statistics.mean(r[rx]["cer"] for r in text) for rx in receivers}
            rows[s]["starts"] = {rx: all(r[rx]["starts"][0] == r[rx]["starts"][1] for r in turns)
                                 for rx in receivers}
        lowest = batch[-1]
        if all(rows[lowest][rx] >= fail for rx in receivers):
            break
        snr = lowest - 1
    return rows


def starts_threshold(rows, rx):
    """The lowest SNR from which up every point read every turn's first
    character."""
    best = None
    for s in sorted(rows, reverse=True):
        if not rows[s]["starts"][rx]:
            break
        best = s
    return best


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
)
TOLERANCE_SNR = 20


# Vorlan's cassette input three ways on the same audio: following the line
# (the default), with the fixed threshold that was its default before
# (-26 dBFS after the filter), and a plain comparator.
SQUELCHES = [("auto", []), ("−26 dBFS", ["--squelch", "-26"]), ("off", ["--squelch", "off"])]
PLAIN = [("snr", "20 dB SNR", ["--snr", "20"])] + [
    ("level", f"{d} dBFS", ["--snr", "20", "--level", str(d)]) for d in (-20, -30, -45)]


def plain_comparator(bench, tx):
    """Vorlan with each --squelch on the same audio."""
    jobs = [(tx, args) for _, _, args in PLAIN]

    def one(job):
        tx_, args = job
        name = f"p{next(bench.names)}_{tx_}"
        path, _ = bench.impaired(tx_, args, name)
        expected = bench.expected[(tx_, "vorlan")]
        out = {}
        for label, extra in SQUELCHES:
            got = vorlan_call_text(run_text([bench.tools.vorlan, "--line", "none", "--line-in",
                                             path] + extra, b"\r"))
            out[label] = cer(expected, got)
        os.remove(path)
        return out

    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        return list(pool.map(one, jobs))


def receiver_limit(bench, tx):
    """What the fixed receiver reads with a perfect carrier detector: the
    noise only where the tones are on (the silences silent), read by Vorlan
    with its input following the line and with a plain comparator."""
    rows = {}
    snrs = list(range(6, -7, -1))
    jobs = [(tx, ["--snr", str(s), "--noise-start", str(n), "--noise-with-tones", "1"])
            for s in snrs for n in NOISES]

    def one(job):
        tx_, args = job
        path, _ = bench.impaired(tx_, args, f"p{next(bench.names)}_{tx_}")
        expected = bench.expected[(tx_, "vorlan")]
        out = {}
        for label, extra in (("auto", []), ("off", ["--squelch", "off"])):
            got = vorlan_call_text(run_text([bench.tools.vorlan, "--line", "none", "--line-in",
                                             path] + extra, b"\r"))
            out[label] = cer(expected, got)
        os.remove(path)
        return out

    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        results = list(pool.map(one, jobs))
    for i, snr in enumerate(snrs):
        mine = results[i * len(NOISES):(i + 1) * len(NOISES)]
        rows[snr] = {k: statistics.mean(r[k] for r in mine) for k in ("auto", "off")}
    return rows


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


# ---------------------------------------------------------------- levels, clipping, G.711

# Each row at 20 dB SNR, the mean over NOISES; the turns recording read with
# the same impairment for the turns' first characters.
LEVELS = [0, -10, -20, -30, -40, -45, -50, -55, -60]
CLIPS = [0, 6, 12, 16, 20]
MULAW = [-10, -30, -50]
ROWS = ([("level", f"{d} dBFS", ["--level", str(d)]) for d in LEVELS]
        + [("clip", f"{d} dB over", ["--clip", str(d)]) for d in CLIPS]
        + [("µ-law", f"tones {d} dBFS", ["--level", str(d), "--mulaw"]) for d in MULAW])


def rows_at_20(bench, tx):
    jobs = []
    for _, _, args in ROWS:
        for n in NOISES:
            base = ["--snr", str(TOLERANCE_SNR), "--noise-start", str(n)] + args
            jobs.append((tx, base, RECEIVERS, False))
            jobs.append((tx, base, RECEIVERS, True))
    results = bench.map(jobs)
    out = []
    per = 2 * len(NOISES)
    for i in range(len(ROWS)):
        mine = results[i * per:(i + 1) * per]
        text, turns = mine[0::2], mine[1::2]
        row = {}
        for rx in RECEIVERS:
            read = sum(r[rx]["starts"][0] for r in turns)
            total = sum(r[rx]["starts"][1] for r in turns)
            row[rx] = {"cer": statistics.mean(r[rx]["cer"] for r in text),
                       "turn_cer": statistics.mean(r[rx]["cer"] for r in turns),
                       "starts": (read, total)}
        out.append(row)
    return out


# ---------------------------------------------------------------- audio with no tones

RATE = 8000
NO_TONE_STREAMS = 5          # noise streams per case
NO_TONE_STREAM_S = 120.0     # seconds each: ten minutes a case
NO_TONE_LEVELS = [-60, -40, -20, -10, 0]
NO_TONE_KINDS = ["white noise", "band noise", "speech", "dial tone", "ringback", "busy",
                 "DTMF"]
SPEECH_VOICES = ["en", "en-us", "en+f3", "en+m3", "en-gb-scotland", "en+f2", "en-us+m4"]
SPEECH_TEXT = [
    "Hello, this is the front desk. Can you hear me? I'm calling about your visit.",
    "Please hold while we connect your call. Your call is important to us.",
    "The quick brown fox jumps over the lazy dog, and the early bird gets the worm.",
    "Yes, I can read you fine. I'd like to move my appointment to Thursday at two thirty.",
    "We have nine fifteen or eleven forty five on the twenty first. Which one is best for you?",
    "Thanks. One more thing: is the room on the third floor, or the fourth? Bye for now.",
]
DTMF_LOW = [697, 770, 852, 941]
DTMF_HIGH = [1209, 1336, 1477, 1633]


def write_wav(path, x, rate=RATE):
    import numpy as np
    import wave
    y = np.clip(np.round(np.asarray(x) * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(y.tobytes())


def read_wav(path):
    import numpy as np
    import wave
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0


def band_limited(rng, n, lo=300.0, hi=3400.0):
    """Gaussian noise flat from lo to hi Hz and nothing outside, rms 1."""
    import numpy as np
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spectrum[(f < lo) | (f > hi)] = 0
    x = np.fft.irfft(spectrum, n)
    return x / np.sqrt(np.mean(x * x))


def speech_clips(work):
    """Each voice's sentences as 8 kHz audio (made once)."""
    clips = []
    for v, voice in enumerate(SPEECH_VOICES):
        for t, text in enumerate(SPEECH_TEXT):
            path = os.path.join(work, f"speech_{v}_{t}.wav")
            if not os.path.exists(path):
                raw = path + ".raw.wav"
                subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True,
                               stderr=subprocess.DEVNULL)
                subprocess.run(["sox", raw, "-r", str(RATE), "-b", "16", path], check=True)
                os.remove(raw)
            clips.append(read_wav(path))
    return clips


def no_tone_audio(kind, level, stream, seconds, clips):
    """One stream of a no-tone case: noise at `level` dBFS rms, or speech or
    call-progress tones peaking at `level` dBFS with telephone-band noise 40 dB
    under that peak."""
    import numpy as np
    rng = np.random.default_rng([stream, NO_TONE_KINDS.index(kind), level + 100])
    n = int(seconds * RATE)
    amplitude = 10 ** (level / 20)
    if kind == "white noise":
        return np.clip(rng.standard_normal(n) * amplitude, -1, 1)
    if kind == "band noise":
        return np.clip(band_limited(rng, n) * amplitude, -1, 1)
    t = np.arange(n) / RATE
    x = np.zeros(n)
    if kind == "speech":
        at = int(rng.uniform(0, 1) * RATE)
        while at < n:
            clip = clips[rng.integers(len(clips))]
            end = min(n, at + len(clip))
            x[at:end] = clip[:end - at]
            at = end + int(rng.uniform(0.2, 1.5) * RATE)
    elif kind == "DTMF":
        at = 0
        while at < n:
            on = int(rng.uniform(0.05, 0.2) * RATE)
            end = min(n, at + on)
            lo, hi = DTMF_LOW[rng.integers(4)], DTMF_HIGH[rng.integers(4)]
            twist = 10 ** (rng.uniform(-4, 4) / 20)
            tt = t[at:end]
            x[at:end] = np.sin(2 * np.pi * lo * tt) + twist * np.sin(2 * np.pi * hi * tt)
            at = end + int(rng.uniform(0.05, 0.3) * RATE)
    else:
        hz, on_s, off_s = {"dial tone": ((350, 440), 1, 0), "ringback": ((440, 480), 2, 4),
                           "busy": ((480, 620), 0.5, 0.5)}[kind]
        x = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 6.3)) for f in hz)
        if off_s > 0:
            x = x * (np.mod(t + rng.uniform(0, on_s + off_s), on_s + off_s) < on_s)
    x = x * (amplitude / max(1e-12, np.max(np.abs(x))))
    x = x + band_limited(rng, n) * amplitude * 10 ** (-40 / 20)
    return np.clip(x, -1, 1)


def shown_characters(text):
    return len(text.replace("\r", "").replace("\n", ""))


def no_tones(bench, streams=NO_TONE_STREAMS, seconds=NO_TONE_STREAM_S):
    """Characters per minute each receiver shows from each no-tone case, at
    every level, over `streams` streams of `seconds` each."""
    clips = speech_clips(bench.work)
    jobs = [(k, l, s) for k in NO_TONE_KINDS for l in NO_TONE_LEVELS for s in range(streams)]

    def one(job):
        kind, level, stream = job
        path = os.path.join(bench.work, f"notone_{next(bench.names)}.wav")
        write_wav(path, no_tone_audio(kind, level, stream, seconds, clips))
        got = {rx: shown_characters(normalise(read_with(bench.tools, rx, path)))
               for rx in RECEIVERS}
        os.remove(path)
        return got

    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        results = list(pool.map(one, jobs))
    out = {}
    for (kind, level, _), got in zip(jobs, results):
        cell = out.setdefault((kind, level), {rx: 0 for rx in RECEIVERS})
        for rx in RECEIVERS:
            cell[rx] += got[rx]
    minutes = streams * seconds / 60
    return {"minutes": minutes,
            "cases": {k: {rx: c[rx] / minutes for rx in RECEIVERS} for k, c in out.items()},
            "totals": {k: dict(c) for k, c in out.items()}}


# ---------------------------------------------------------------- real lines' kinds of audio

# Each kind of audio is swept over its own parameter on both transmitters'
# recordings at KIND_SNR, the mean over NOISES. The tones are first brought
# to their peak (impair), then the line's effect is applied in this order:
# an echo, a steady tone, speech, level steps; then a voice codec.
KIND_SNR = 20
KIND_PEAK_DBFS = -15
STEP_PEAK_DBFS = -3    # the level steps start loud, so that the quiet parts stay above -35 dBFS
STEP_S = 2.5           # seconds between the level steps
KINDS = (
    [("codec", "GSM 06.10", {"codec": ("gsm",)})]
    + [("codec", f"Opus {b} kbit/s", {"codec": ("opus", b, 0)}) for b in (6, 8, 12, 16, 24)]
    + [("codec", f"Opus {b} kbit/s, clean", {"codec": ("opus", b, 0), "clean": True})
       for b in (6, 8)]
    + [("codec", f"Opus {b} kbit/s, {loss} % loss", {"codec": ("opus", b, loss)})
       for b in (8, 16) for loss in (5, 10)]
    + [("codec", "AMR-NB 12.2 kbit/s", {"codec": ("amr", 7)}),
       ("codec", "AMR-NB 4.75 kbit/s", {"codec": ("amr", 0)})]
    + [("echo", f"{ms} ms, {db} dB", {"echo": (ms, db)}) for ms in (5, 20, 50)
       for db in (-10, -6, -3, -1)]
    + [("tone", f"{hz} Hz, {db:+d} dB", {"tone": (hz, db)}) for hz in (50, 1000, 1600, 2100)
       for db in (-6, 0, 6)]
    + [("speech", f"{db:+d} dB", {"speech": db}) for db in (-10, -6, -4, -2, 0, 3)]
    + [("step", f"{db} dB", {"step": db}) for db in (6, 12, 18, 24, 30)]
)
KIND_TITLES = {
    "codec": "Voice codecs",
    "echo": "Near echo: delay and level against the tones",
    "tone": "A steady tone beside the tones: frequency and level against the tones' peak",
    "speech": "Speech under the tones: its rms while it speaks against the tones'",
    "step": "Level steps: the line's level down and up by that much every "
            f"{STEP_S:g} s",
}


def kind_effects(x, params, clips, stream):
    """The line's effect (echo, steady tone, speech, level steps) on x, whose
    tones peak at KIND_PEAK_DBFS (STEP_PEAK_DBFS for the steps)."""
    import numpy as np
    x = np.array(x, dtype=float)
    tone_peak = 10 ** (KIND_PEAK_DBFS / 20)
    n = len(x)
    t = np.arange(n) / RATE
    if "echo" in params:
        ms, db = params["echo"]
        d = int(round(ms * RATE / 1000))
        y = np.zeros(n)
        y[d:] = x[:n - d] * 10 ** (db / 20)
        x = x + y
    if "tone" in params:
        hz, db = params["tone"]
        x = x + tone_peak * 10 ** (db / 20) * np.sin(2 * np.pi * hz * t + stream)
    if "speech" in params:
        rng = np.random.default_rng(stream)
        s = np.zeros(n)
        at = int(rng.uniform(0, 0.5) * RATE)
        while at < n:
            clip = clips[rng.integers(len(clips))]
            end = min(n, at + len(clip))
            s[at:end] = clip[:end - at]
            at = end + int(rng.uniform(0.1, 0.5) * RATE)
        active = np.abs(s) > 1e-3
        rms = np.sqrt(np.mean(s[active] ** 2))
        x = x + s * (tone_peak / np.sqrt(2) * 10 ** (params["speech"] / 20) / rms)
    if "step" in params:
        low = 10 ** (-params["step"] / 20)
        x = x * np.where(np.mod(t, 2 * STEP_S) < STEP_S, 1.0, low)
    return np.clip(x, -1, 1)


def kind_codec(path, codec, stream):
    """path through the codec and back, in place."""
    coded = path + ".coded"
    if codec[0] == "gsm":
        subprocess.run(["sox", path, "-t", "gsm", coded], check=True)
        subprocess.run(["sox", "-t", "gsm", coded, "-b", "16", path], check=True)
    elif codec[0] == "amr":
        subprocess.run(["sox", path, "-t", "amr-nb", "-C", str(codec[1]), coded], check=True)
        subprocess.run(["sox", "-t", "amr-nb", coded, "-b", "16", path], check=True)
    else:
        _, kbps, loss = codec
        subprocess.run(["opusenc", "--quiet", "--bitrate", str(kbps), path, coded], check=True)
        cmd = ["opusdec", "--quiet", "--rate", str(RATE)]
        if loss:
            cmd += ["--packet-loss", str(loss)]
        subprocess.run(cmd + [coded, path], check=True)
    os.remove(coded)


def pooled_means(bench, one, jobs, key):
    """Runs one(job) for each job in parallel, each giving {column: rate};
    returns {key(job): {column: the mean over the jobs of that key that
    have it}}, in the jobs' order."""
    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        results = list(pool.map(one, jobs))
    out = {}
    for job, got in zip(jobs, results):
        cell = out.setdefault(key(job), {})
        for column, rate in got.items():
            cell.setdefault(column, []).append(rate)
    return {k: {c: statistics.mean(v) for c, v in cell.items()} for k, cell in out.items()}


def kind_file(bench, tx, i, noise, clips, name, with_tones=False, gain_db=0.0,
              clean_only=False):
    """tx's recording as KINDS[i] has it with noise stream `noise` (with
    with_tones, the noise only while the tones are on); the whole line turned
    by gain_db before the codec, as a recording level. With clean_only, the
    recording at the row's level alone: no noise, no effect, no codec.
    Returns its path."""
    import numpy as np
    _, _, params = KINDS[i]
    peak = STEP_PEAK_DBFS if "step" in params else KIND_PEAK_DBFS
    args = ["--level", str(peak)]
    if clean_only:
        return bench.impaired(tx, args, name)[0]
    if not params.get("clean"):
        args += ["--snr", str(KIND_SNR), "--noise-start", str(noise)]
        if with_tones:
            args += ["--noise-with-tones", "1"]
    path, _ = bench.impaired(tx, args, name)
    x = kind_effects(read_wav(path), params, clips, noise)
    write_wav(path, x if gain_db == 0.0 else np.clip(x * 10 ** (gain_db / 20), -1, 1))
    if "codec" in params:
        kind_codec(path, params["codec"], noise)
    return path


def kinds(bench, only=None):
    """Error rates in each kind of audio: {(tx, kind index): {rx: mean error}}."""
    clips = speech_clips(bench.work)
    cases = [i for i, k in enumerate(KINDS) if only is None or k[0] in only]
    jobs = [(tx, i, n) for tx in TXS for i in cases for n in NOISES]

    def one(job):
        tx, i, noise = job
        path = kind_file(bench, tx, i, noise, clips, f"k{next(bench.names)}_{tx}")
        got = {rx: cer(bench.expected[(tx, rx)], read_with(bench.tools, rx, path))
               for rx in RECEIVERS}
        os.remove(path)
        return got

    return pooled_means(bench, one, jobs, lambda job: job[:2])


# What limits Vorlan on the codecs: its cassette input's own switches on the
# same files, and the same with the noise only while the tones are on (the
# silences silent: a perfect carrier detector).
LIMIT_WAYS = [("auto", [], False), ("−26 dBFS", ["--squelch", "-26"], False),
              ("off", ["--squelch", "off"], False), ("auto, noise with the tones", [], True),
              ("off, noise with the tones", ["--squelch", "off"], True)]


def codec_limits(bench):
    """{(tx, kind index): {way: mean error}} for the codec rows."""
    clips = speech_clips(bench.work)
    cases = [i for i, k in enumerate(KINDS) if k[0] == "codec"]
    jobs = [(tx, i, n, with_tones) for tx in TXS for i in cases for n in NOISES
            for with_tones in (False, True)]

    def one(job):
        tx, i, noise, with_tones = job
        path = kind_file(bench, tx, i, noise, clips, f"c{next(bench.names)}_{tx}",
                         with_tones=with_tones)
        expected = bench.expected[(tx, "vorlan")]
        got = {}
        for way, extra, tones in LIMIT_WAYS:
            if tones == with_tones:
                out = run_text([bench.tools.vorlan, "--line", "none", "--line-in", path] + extra,
                               b"\r")
                got[way] = cer(expected, vorlan_call_text(out))
        os.remove(path)
        return got

    return pooled_means(bench, one, jobs, lambda job: job[:2])


def codec_limits_report(rates, limits):
    L = ["### What limits Vorlan on the codecs\n",
         "Vorlan's error rate (%) on the codec rows' files read three ways (`--squelch`: "
         "following the line, the default; the fixed −26 dBFS hysteresis; a plain comparator), "
         "and on the same files made with the noise only while the tones are on (the silences "
         "silent, so that the comparator needs no carrier detector), following the line and "
         "plain; the best peer's rate beside them. Where no way of the input comes within a "
         "point of the best peer, what is left is the receiver's (it reads one bit a tick and "
         "calls a space on eight alternations in a row, where the peers correlate whole bits) "
         "or the threshold's: where the tones stand clear of noise it is a tenth of the "
         "envelope's least, which a near echo needs and a codec's noise can switch.\n",
         "| audio | " + " | ".join(f"{way} ({NAMES[tx]} tx)" for tx in TXS
                                  for way, _, _ in LIMIT_WAYS + [("best peer", [], False)])
         + " |",
         "|---|" + "---|" * (len(TXS) * (len(LIMIT_WAYS) + 1))]
    for i, k in enumerate(KINDS):
        if k[0] != "codec" or ("spandsp", i) not in limits:
            continue
        cells = []
        for tx in TXS:
            cells += [pct(limits[(tx, i)][way]) for way, _, _ in LIMIT_WAYS]
            cells.append(pct(min(rates[(tx, i)][rx] for rx in ("minimodem", "spandsp"))))
        L.append(f"| {k[1]} | " + " | ".join(cells) + " |")
    L.append("")
    return "\n".join(L)


# ---------------------------------------------------------------- where the errors arise

# The receiver's rule, as the PC runs it on each tick: the comparator's last
# eight samples (newest in the top bit) read a space where they alternate
# ending in 0; a start bit is the first such tick, and each of the five data
# bits is a space if the pattern comes within the first DECIDE_TICKS of its
# window, BIT_TICKS apart from START_TICKS after the start.
SPACE_PATTERN, START_TICKS, DECIDE_TICKS, BIT_TICKS = 0x55, 96, 28, 86


def receive_ticks(ticks, windows=None):
    """The codes the receiver takes from a one-bit sample a tick; with
    windows (a list), each data bit's window too, as (the tick it opens on,
    the bit taken)."""
    codes, history, step, timer, shift, bits = [], 0, "hunt", 0, 0, 0
    for tick, sample in enumerate(ticks):
        timer += 1
        history = ((1 if sample else 0) << 7) | (history >> 1)
        space = history == SPACE_PATTERN
        # Each step that completes goes on to the next step's test in the
        # same tick.
        while True:
            if step == "hunt":
                if not space:
                    break
                step, timer = "start", 0
            elif step == "start":
                if timer < START_TICKS:
                    break
                step, timer, shift, bits = "sample", timer - START_TICKS, 0, 0
            elif step == "sample":
                if not space and timer < DECIDE_TICKS:
                    break
                shift = ((0 if space else 1) << 7) | (shift >> 1)
                step, bits = "wait", bits + 1
                if windows is not None:
                    windows.append((tick - timer, 0 if space else 1))
            else:
                if timer < BIT_TICKS:
                    break
                timer -= BIT_TICKS
                if bits == 5:
                    codes.append(shift >> 3)
                    step = "hunt"
                    break
                step = "sample"
    return codes


# One-bit forms of the line, each read by the peers (by their own rules) as
# a line at 8 kHz: the cassette input's comparator at the line's rate (what
# the input hands the PC); the same sampled once a tick, as the receiver
# sees it (resampled from the tick rate to 8 kHz); the band-pass filter's
# plain sign, sampled once a tick, for what limiting to one bit costs by
# itself; and that sign where the comparator has a carrier, at rest
# elsewhere, for what the carrier detector costs apart from the threshold.
ONE_BIT_FORMS = ["comparator", "ticks", "plain ticks", "gated ticks"]
ONE_BIT_NAMES = {"comparator": "the comparator", "ticks": "its ticks",
                 "plain ticks": "the filter's sign, ticks",
                 "gated ticks": "the filter's sign with the carrier, ticks"}


# The receiver's rule is read at this many phases of the tick against the
# line (vorlan's own run has one of them), and the mean taken.
TICK_PHASES = 4


def one_bit_forms(tools, path):
    """{form: 8 kHz file} for the line in path, and {form: [the tick samples
    at each of TICK_PHASES phases]}, for the receiver's rule."""
    import numpy as np
    files, ticks = {}, {"ticks": [], "plain ticks": []}
    stem = path[:-len(".wav")]
    for phase in range(TICK_PHASES):
        offset = str(phase * 305 // TICK_PHASES)
        for plain in (False, True):
            line = f"{stem}_line{int(plain)}_{phase}.wav"
            at_ticks = f"{stem}_ticks{int(plain)}_{phase}.wav"
            run_text([tools.one_bit, "--amplitude", "0.125", "--tick-offset", offset]
                     + (["--plain"] if plain else []) + [path, line, at_ticks])
            form = "plain ticks" if plain else "ticks"
            ticks[form].append(read_wav(at_ticks) > 0)
            if phase == 0:
                resampled = f"{stem}_ticks{int(plain)}_8k.wav"
                subprocess.run(["sox", at_ticks, "-r", str(RATE), resampled], check=True)
                files[form] = resampled
            os.remove(at_ticks)
            if phase == 0 and not plain:
                files["comparator"] = line
            else:
                os.remove(line)
    gated = f"{stem}_gated.wav"
    write_wav(gated, np.where(carrier_gated(ticks["plain ticks"][0], ticks["ticks"][0]),
                              0.125, -0.125), int(TICK_HZ))
    files["gated ticks"] = f"{stem}_gated_8k.wav"
    subprocess.run(["sox", gated, "-r", str(RATE), files["gated ticks"]], check=True)
    os.remove(gated)
    return files, ticks


# The comparator rests (reads 0 for this many ticks or more) only where
# its carrier detector holds no carrier: the tones switch it every tick or two.
REST_TICKS = 16


def carrier_gated(plain, comparator):
    """The filter's sign where the comparator's carrier is on (it has changed
    within REST_TICKS either side), 0 where it rests: the sign with the
    input's own carrier detector but none of its threshold."""
    import numpy as np
    changes = np.flatnonzero(np.diff(comparator.astype(np.int8)) != 0)
    on = np.zeros(len(comparator) + 1, dtype=np.int32)
    np.add.at(on, np.maximum(changes - REST_TICKS, 0), 1)
    np.add.at(on, np.minimum(changes + REST_TICKS, len(comparator)), -1)
    return plain & (np.cumsum(on)[:len(comparator)] > 0)


# The rows still behind the best peer, each as (tx, kind's name, recording
# levels in dB from the kinds' own); read on WHERE_NOISES noise streams.
WHERE_ROWS = ([(tx, "20 ms, -1 dB", (0, -20)) for tx in TXS]
              + [(tx, "20 ms, -3 dB", (0,)) for tx in TXS]
              + [(tx, f"{db:+d} dB", (0, -20)) for tx in TXS for db in (3, 0)]
              + [("vorlan", "Opus 8 kbit/s, clean", (0,)), ("spandsp", "Opus 8 kbit/s, clean", (0,))]
              + [(tx, f"Opus {b} kbit/s, {loss} % loss", (0,)) for tx in TXS
                 for b in (8, 16) for loss in (5, 10)])
WHERE_NOISES = (7001, 7002, 7003, 7004, 7005)
PEERS = ("minimodem", "spandsp")


def kind_index(name):
    found = [i for i, k in enumerate(KINDS) if k[1] == name]
    if len(found) != 1:
        sys.exit(f"peers: no single kind of audio named {name!r}")
    return found[0]


def where_errors(bench, rows=WHERE_ROWS, noises=WHERE_NOISES):
    """For each row and level, the mean over noises of: Vorlan on the line;
    Vorlan on its own comparator's output; the receiver's rule on the
    comparator's ticks and on the filter's sign's ticks; each peer on the
    line and on each one-bit form."""
    clips = speech_clips(bench.work)
    jobs = [(tx, kind_index(name), level, n) for tx, name, levels in rows for level in levels
            for n in noises]

    def one(job):
        tx, i, level, noise = job
        path = kind_file(bench, tx, i, noise, clips, f"w{next(bench.names)}_{tx}",
                         gain_db=level)
        files, ticks = one_bit_forms(bench.tools, path)
        expected = bench.expected[(tx, "vorlan")]
        got = {"vorlan": cer(expected, read_with(bench.tools, "vorlan", path))}
        rule = lambda samples: cer(expected, read_codes(receive_ticks(samples), False))
        got["rule ticks"] = statistics.mean(rule(t) for t in ticks["ticks"])
        got["rule plain ticks"] = statistics.mean(
            rule(carrier_gated(p, t)) for p, t in zip(ticks["plain ticks"], ticks["ticks"]))
        for rx in PEERS:
            got[rx] = cer(bench.expected[(tx, rx)], read_with(bench.tools, rx, path))
            for form in ONE_BIT_FORMS:
                got[f"{rx} {form}"] = cer(bench.expected[(tx, rx)],
                                          read_with(bench.tools, rx, files[form]))
        for f in [path] + list(files.values()):
            os.remove(f)
        return got

    return pooled_means(bench, one, jobs, lambda job: job[:3])


# Where the receiver's bits go wrong: each data bit's window as the
# receiver opens it on the line without noise or the line's effect (there
# it reads every bit right), then on the impaired line in the same window:
# whether the rule found its pattern, and whether the comparator's output
# (at the line's rate) holds the right tone clearly, its energy at that
# tone CLEAR_DB over the other's.
# Over the bit: the window opens about 18 ticks into the bit (the start
# bit's pattern takes about 8 ticks to be seen, and the first window opens
# START_TICKS after that); the bit's middle, its edges left out, is this
# span of ticks from the window's opening.
CLEAR_DB = 6.0
BIT_CORE = (-12, 62)
LOCATE_ROWS = ([(tx, name) for name in ("20 ms, -1 dB", "+3 dB") for tx in TXS]
               + [("vorlan", "Opus 8 kbit/s, clean"), ("spandsp", "Opus 8 kbit/s, 10 % loss")]
               + [(tx, f"Opus 16 kbit/s, {loss} % loss") for loss in (5, 10) for tx in TXS])


def tone_energies(x, start, end):
    """The energies at the mark and the space in x[start:end] (a sample
    window of one-bit audio at RATE)."""
    import numpy as np
    seg = x[start:end] - np.mean(x[start:end])
    t = np.arange(len(seg)) / RATE
    return [abs(np.sum(seg * np.exp(-2j * np.pi * hz * t))) ** 2 for hz in (1400, 1800)]


# How far the line's tone wanders in a window: the share of its samples
# whose instantaneous frequency (of the line around the tones, 1100 to
# 2100 Hz) lies more than WANDER_HZ from the bit's tone.
WANDER_HZ = 100.0


def instantaneous_hz(x):
    import numpy as np
    spectrum = np.fft.fft(x)
    f = np.fft.fftfreq(len(x), 1.0 / RATE)
    spectrum[(f < 1100) | (f > 2100)] = 0
    analytic = np.fft.ifft(2 * spectrum)
    return np.diff(np.unwrap(np.angle(analytic)), append=0.0) * RATE / (2 * np.pi)


def line_delay(x, comparator):
    """The input's delay in samples, from line to comparator: where the
    comparator first switches against where the line's first tone begins."""
    import numpy as np
    first_tone = int(np.argmax(np.abs(x) > 0.01))
    first_switch = int(np.argmax(np.diff(comparator) != 0))
    return max(0, first_switch - first_tone)


def characters(windows):
    """The receiver's windows five to a character: [(first window's tick,
    [(window's tick, bit)] * 5)]."""
    return [(windows[c][0], windows[c:c + 5]) for c in range(0, len(windows) - 4, 5)]


def locate_bits(bench, tx, i, noise, clips):
    """For the row's file with this noise: under (bit, kind) the data bits
    the rule took right or wrong, with how clear the tone was; under
    ("chars", what) the characters matched to the clean line's, missed or
    read where it has none; under ("wander", line, which) the summed share
    of each window's samples off its bit's tone; under ("cer", way) the
    error rates of the rule and of the clean line's framing."""
    import bisect
    import numpy as np
    clean = kind_file(bench, tx, i, noise, clips, f"l{next(bench.names)}_{tx}", clean_only=True)
    path = kind_file(bench, tx, i, noise, clips, f"l{next(bench.names)}_{tx}")
    out = {}
    ticks, lines, hz, audio = {}, {}, {}, {}
    for name, p in (("clean", clean), ("line", path)):
        line, at_ticks = p[:-4] + "_bits.wav", p[:-4] + "_ticks.wav"
        run_text([bench.tools.one_bit, p, line, at_ticks])
        ticks[name], lines[name] = read_wav(at_ticks) > 0, read_wav(line)
        audio[name] = read_wav(p)
        hz[name] = instantaneous_hz(audio[name])
        for f in (p, line, at_ticks):
            os.remove(f)
    expected = bench.expected[(tx, "vorlan")]
    windows, own = [], []
    receive_ticks(ticks["clean"], windows)
    out[("cer", "own")] = cer(expected, read_codes(receive_ticks(ticks["line"], own), False))
    delay = line_delay(audio["clean"], lines["clean"])
    per_tick = RATE / TICK_HZ
    clear = 10 ** (CLEAR_DB / 10)

    def energies(a, b):
        return tone_energies(lines["line"], int(a * per_tick), int(b * per_tick))

    def wander(name, start, bit):
        a, b = int(start * per_tick) - delay, int((start + DECIDE_TICKS) * per_tick) - delay
        return float(np.mean(np.abs(hz[name][a:b] - (1400 if bit else 1800)) > WANDER_HZ))

    def add(key, v=1):
        out[key] = out.get(key, 0) + v

    # Each character the rule read on the line, matched to the clean line's
    # character whose first window opens at most half a bit after its own or
    # less than a bit before it (a start bit the line blurs is found late); its
    # bits judged in the rule's own windows against the clean line's bits,
    # the tones weighed over the bit where the clean line has it.
    truth = characters(windows)
    starts = [c[0] for c in truth]
    used = set()
    out["late"] = []
    for start, bits in characters(own):
        k = bisect.bisect_right(starts, start + BIT_TICKS // 2) - 1
        if k < 0 or not -BIT_TICKS // 2 <= start - starts[k] < BIT_TICKS or k in used:
            add(("chars", "read where the clean line has none"))
            continue
        used.add(k)
        add(("chars", "matched"))
        out["late"].append(start - starts[k])
        for (at, taken), (true_at, bit) in zip(bits, truth[k][1]):
            if taken == bit:
                kind = "right"
            else:
                kind = "tone unclear"
                for a, b, margin in ((at, at + DECIDE_TICKS, clear),
                                     (true_at + BIT_CORE[0], true_at + BIT_CORE[1], 1.0)):
                    mark, space = energies(a, b)
                    right, wrong = (mark, space) if bit else (space, mark)
                    if right > margin * wrong:
                        kind = "tone clear" if a == at else "tone clear over the bit"
                        break
            add(("mark" if bit else "space", kind))
            for which in ("all",) + (("wrong",) if kind != "right" else ()):
                add(("wander", "line", which), wander("line", at, bit))
                add(("windows", which))
    for k, (_, bits) in enumerate(truth):
        if k not in used:
            add(("chars", "missed"))
        for at, bit in bits:
            add(("wander", "clean", "all"), wander("clean", at, bit))
            add(("windows", "clean"))
    # The characters read in the clean line's framing: each bit by the
    # rule's own test, and by the two tones weighed over the bit, so that
    # what the rule's framing (its hunt for a start bit) does stands apart
    # from what its test of a bit does.
    spaces, history = [], 0
    for sample in ticks["line"]:
        history = ((1 if sample else 0) << 7) | (history >> 1)
        spaces.append(history == SPACE_PATTERN)
    taken = {"rule": [], "whole bit": []}
    for at, _ in windows:
        if at + BIT_CORE[1] >= len(spaces):
            break
        taken["rule"].append(0 if any(spaces[at:at + DECIDE_TICKS + 1]) else 1)
        mark, space = energies(at + BIT_CORE[0], at + BIT_CORE[1])
        taken["whole bit"].append(1 if mark > space else 0)
    for way, bits in taken.items():
        codes = [sum(b << k for k, b in enumerate(bits[c:c + 5]))
                 for c in range(0, len(bits) - 4, 5)]
        out[("cer", way)] = cer(expected, read_codes(codes, False))
    out[("cer", "runs")] = 1
    return out


def locate(bench, rows=LOCATE_ROWS, noises=WHERE_NOISES):
    clips = speech_clips(bench.work)
    jobs = [(tx, kind_index(name), n) for tx, name in rows for n in noises]
    with concurrent.futures.ThreadPoolExecutor(bench.workers) as pool:
        results = list(pool.map(lambda j: locate_bits(bench, *j, clips), jobs))
    out = {}
    for (tx, i, _), got in zip(jobs, results):
        cell = out.setdefault((tx, i), {})
        for k, v in got.items():
            cell[k] = cell.get(k, [] if isinstance(v, list) else 0) + v
    return out


def locate_report(counts):
    L = ["#### The receiver's bits, each in its own window\n",
         "The rule on the comparator's tick samples, character by character, against the "
         "same line without noise or the line's effect (where it reads every character): "
         "each character it reads is matched to the clean line's whose first bit's window "
         "opens at most half a bit after its own or less than a bit before it; the others are "
         "read where the clean line has none, and the clean line's characters left unmatched "
         "are missed. Late: how many ticks after the clean line's the rule's windows open in "
         "the matched characters, the median (a bit is 86 ticks; the first window opens about "
         "18 ticks into the bit). In the matched "
         "characters, the data bits the rule takes wrong, each in the rule's own window, "
         "split by whether the comparator's output there holds the right tone clearly (its "
         f"energy at that tone {CLEAR_DB:g} dB or more over the other's), or else the right "
         "tone is the stronger over the bit's middle where the clean line has the bit "
         f"({BIT_CORE[1] - BIT_CORE[0]} ticks, the bit's edges left out), or neither. A "
         "wrong bit whose tone is clear in the window is the rule's loss (a space it does not "
         "see as eight alternations in a row, or a mark it takes for them); one right only "
         "over the bit, the short window's (a receiver that weighs the two tones over the "
         "whole bit, as the peers do, takes it right); one right in neither, the "
         "comparator's. Per cent of the matched bits of each kind; characters summed over the "
         "noise streams.\n",
         "| audio | tx | characters matched | missed | read where there are none | late "
         "| space bits | spaces missed: tone clear in the window | right over the "
         "bit | neither | mark bits | marks taken for spaces: tone clear in the window "
         "| right over the bit | neither |",
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for (tx, i), c in counts.items():
        cells = [str(c.get(("chars", k), 0))
                 for k in ("matched", "missed", "read where the clean line has none")]
        cells.append(f"{statistics.median(c['late']):.0f}" if c.get("late") else "—")
        for bit in ("space", "mark"):
            total = sum(v for k, v in c.items() if k[0] == bit)
            cells.append(str(total))
            for kind in ("tone clear", "tone clear over the bit", "tone unclear"):
                cells.append(pct(c.get((bit, kind), 0) / max(1, total)))
        L.append(f"| {kind_label(i)} | {NAMES[tx]} | " + " | ".join(cells) + " |")
    L.append("")
    L += ["The characters in that framing (the windows of the line without noise or effect, "
          "five to a character): each bit by the rule's own test, and by the two tones weighed "
          "against each other over the bit's middle on the comparator's output; beside them "
          "the rule in its own framing on the same tick samples (error rate, %). Where the "
          "rule's test reads the clean framing about as the rule does in its own, the bits "
          "are lost in the test; where it reads it much better, in the rule's hunt for the "
          "start bit.\n",
          "| audio | tx | the rule in its own framing | the rule's test, clean framing "
          "| the bit weighed whole, clean framing |",
          "|---|---|---|---|---|"]
    for (tx, i), c in counts.items():
        runs = max(1, c.get(("cer", "runs"), 0))
        cells = [pct(c.get(("cer", way), 0) / runs) for way in ("own", "rule", "whole bit")]
        L.append(f"| {kind_label(i)} | {NAMES[tx]} | " + " | ".join(cells) + " |")
    L.append("")
    L += ["The line's own tone in the same windows (before the cassette input): the share of "
          "the window's samples whose instantaneous frequency, of the line between 1100 and "
          f"2100 Hz, is more than {WANDER_HZ:g} Hz off the bit's tone, on the line without "
          "noise or effect, on the row's line in every window, and in the windows the rule "
          "took wrong (%).\n",
          "| audio | tx | windows | off, the line alone | off, the row's line | off, in the "
          "windows read wrong |",
          "|---|---|---|---|---|---|"]
    for (tx, i), c in counts.items():
        every, wrong = c.get(("windows", "all"), 0), c.get(("windows", "wrong"), 0)
        cells = [str(every),
                 pct(c.get(("wander", "clean", "all"), 0) / max(1, c.get(("windows", "clean"), 0))),
                 pct(c.get(("wander", "line", "all"), 0) / max(1, every)),
                 pct(c.get(("wander", "line", "wrong"), 0) / wrong) if wrong else "—"]
        L.append(f"| {kind_label(i)} | {NAMES[tx]} | " + " | ".join(cells) + " |")
    L.append("")
    return "\n".join(L)


WHERE_COLUMNS = (["vorlan", "rule ticks", "rule plain ticks"]
                 + [f"{rx}{form}" for rx in PEERS for form in [""] + [" " + f for f in ONE_BIT_FORMS]])
WHERE_HEADS = (["Vorlan", "rule on the comparator's ticks",
                "rule on the filter's sign, ticks, with the carrier"]
               + [f"{NAMES[rx]}{form}" for rx in PEERS
                  for form in [""] + [" on " + ONE_BIT_NAMES[f] for f in ONE_BIT_FORMS]])


def where_split(r):
    """(points lost before the receiver, points lost in it): the best peer's
    reading of the receiver's own tick samples against its reading of the
    line, and Vorlan's reading of the line against that."""
    line = min(r[rx] for rx in PEERS)
    ticks = min(r[f"{rx} ticks"] for rx in PEERS)
    return 100 * (ticks - line), 100 * (r["vorlan"] - ticks)


def where_verdict(r):
    """Which part loses the characters Vorlan loses against the best peer."""
    if r["vorlan"] <= min(r[rx] for rx in PEERS) + 0.01:
        return "neither (within a point of the best peer)"
    before, rule = where_split(r)
    parts = []
    if rule > 1.0:
        parts.append("the receiver")
    if before > 1.0:
        parts.append("the cassette input")
    if not parts:
        return "both, under a point each"
    if len(parts) == 2 and before > rule:
        parts.reverse()
    return parts[0] + (f", then {parts[1]}" if len(parts) == 2 else "")


def kind_label(i):
    group, name, _ = KINDS[i]
    return {"echo": "echo ", "speech": "speech ", "tone": "tone ", "step": "steps "}.get(
        group, "") + name


WHERE_BEGIN = "<!-- where the errors arise -->"
WHERE_END = "<!-- end of where the errors arise -->"


def where_report(rates, locations=None, noises=len(WHERE_NOISES)):
    L = [WHERE_BEGIN, "### Where the errors arise: the cassette input or the receiver\n",
         "The rows still short of the best peer, made as above (the same files for the first "
         f"three noise streams), on {noises} noise streams each; a level under 0 dB is the "
         "whole line turned down by that much before any codec, as a recording level. Error "
         "rate (%), the mean over the streams. The cassette input's one-bit output, the input "
         "following the line as vorlan reads --line-in, is written as audio "
         "(bench/peers/one_bit) and read again:\n",
         "- by the receiver's own rule (bench/peers/peers.py's model of the PC's tick: a "
         "space where the last eight samples alternate) on the comparator sampled once a tick, "
         f"3912 Hz, the mean over {TICK_PHASES} phases of the tick against the line; it reads "
         "what Vorlan reads, within the spread of the tick's phase, which checks that these "
         "samples are what the receiver takes. (Vorlan reading the one-bit line again through "
         "its input is no such check: the input weighs the square wave afresh.) The same rule "
         "on the band-pass filter's plain sign, sampled so, where the comparator has a "
         "carrier: what the input's threshold and tones' resonators give the rule;\n"
         "- by the peers, each by its own rules, on the comparator at the line's rate, on its "
         "tick samples (resampled to 8 kHz: all a receiver sampling once a tick can have; "
         "spandsp, unlike minimodem, reads these much worse than the comparator at the line's "
         "rate), and on the filter's plain sign's tick samples, alone and where the "
         "comparator has a carrier (at rest elsewhere: what the carrier detector alone "
         "costs).\n",
         "Lost before the receiver: the best peer on the receiver's tick samples less the best "
         "peer on the line, in points (under 0: the cassette input makes the line easier for "
         "that peer). Lost in the receiver: Vorlan less the best peer on the tick samples: the "
         "bits were there, in what the receiver takes, for a receiver that weighs each bit "
         "whole, and the rule lost them.\n",
         "| audio | tx | level | " + " | ".join(WHERE_HEADS)
         + " | lost before the receiver (points) | lost in the receiver (points) | limited by |",
         "|---|---|---|" + "---|" * (len(WHERE_HEADS) + 3)]
    for (tx, i, level), r in rates.items():
        cells = [pct(r[c]) for c in WHERE_COLUMNS]
        before, rule = where_split(r)
        L.append(f"| {kind_label(i)} | {NAMES[tx]} | {level:+d} dB | " + " | ".join(cells)
                 + f" | {before:+.1f} | {rule:+.1f} | {where_verdict(r)} |")
    L.append("")
    L.append("What it shows, row by row (at the kinds' own level):\n")
    for (tx, i, level), r in rates.items():
        if level != 0 or r["vorlan"] <= min(r[rx] for rx in PEERS) + 0.01:
            continue
        before, rule = where_split(r)
        best = min(PEERS, key=lambda rx: r[rx])
        on_ticks = min(PEERS, key=lambda rx: r[f"{rx} ticks"])
        L.append(f"- {kind_label(i)}, {NAMES[tx]}'s transmitter: Vorlan {pct(r['vorlan'])} %, "
                 f"the best peer {pct(r[best])} % ({NAMES[best]}) on the line and "
                 f"{pct(r[f'{on_ticks} ticks'])} % ({NAMES[on_ticks]}) on the receiver's own "
                 f"tick samples: {rule:+.1f} points in the receiver, {before:+.1f} before it; "
                 f"{where_verdict(r)}.")
    L.append("")
    if locations:
        L.append(locate_report(locations))
    L.append(WHERE_END)
    return "\n".join(L) + "\n"


def splice_where(md_path, section):
    """Puts the section into the page in place of the one there, or after the
    kinds of audio (outside them, so that --kinds leaves it)."""

    def place(page):
        if KINDS_END not in page:
            return page + "\n" + section
        a = page.index(KINDS_END) + len(KINDS_END) + 1
        return page[:a] + "\n" + section + page[a:]

    splice_section(md_path, section, WHERE_BEGIN, WHERE_END, place)


KINDS_BEGIN = "<!-- kinds of audio -->"
KINDS_END = "<!-- end of the kinds of audio -->"


def kinds_report(rates, limits=None):
    L = [KINDS_BEGIN, "## Real lines: codecs, echo, a tone, speech and level steps\n",
         f"Each row: the recording with its tones at {KIND_PEAK_DBFS} dBFS peak (the level "
         f"steps at {STEP_PEAK_DBFS}) and band noise {KIND_SNR} dB under them (none where it "
         "says clean), then that line's effect; a codec last (sox for GSM 06.10 and AMR-NB, "
         "opus-tools for Opus, its decoder's own concealment for the lost packets). Error "
         f"rate (%), the mean over {len(NOISES)} noise streams (the speech and the steady "
         "tone's phase differ from stream to stream too). The last column: Vorlan's rate "
         "less the best peer's, in points, the larger of the two transmitters'.\n"]
    for group, title in KIND_TITLES.items():
        rows = [i for i, k in enumerate(KINDS) if k[0] == group and ("spandsp", i) in rates]
        if not rows:
            continue
        L.append(f"### {title}\n")
        L.append("| audio | " + " | ".join(f"{NAMES[rx]} ({NAMES[tx]} tx)" for tx in TXS
                                          for rx in RECEIVERS) + " | Vorlan − best peer |")
        L.append("|---|" + "---|" * (len(TXS) * len(RECEIVERS) + 1))
        for i in rows:
            cells = [pct(rates[(tx, i)][rx]) for tx in TXS for rx in RECEIVERS]
            margin = max(100 * (rates[(tx, i)]["vorlan"]
                                - min(rates[(tx, i)][rx] for rx in ("minimodem", "spandsp")))
                         for tx in TXS)
            L.append(f"| {KINDS[i][1]} | " + " | ".join(cells) + f" | {margin:+.1f} |")
        L.append("")
        if group == "codec" and limits:
            L.append(codec_limits_report(rates, limits))
    L.append(KINDS_END)
    return "\n".join(L) + "\n"


def splice_section(md_path, section, begin, end, place):
    """Puts the section (marked by begin and end) into the page in place of
    the one there, or where place(page) puts it."""
    page = ""
    if os.path.exists(md_path):
        with open(md_path) as f:
            page = f.read()
    if begin in page and end in page:
        a = page.index(begin)
        b = page.index(end) + len(end) + 1
        page = page[:a] + section + page[b:]
    else:
        page = place(page)
    with open(md_path, "w") as f:
        f.write(page)


def splice_kinds(md_path, section):
    """Puts the kinds' section into the page, in place of the one there, or
    before its speed figures."""

    def place(page):
        if "## Speed" not in page:
            return page + "\n" + section
        a = page.index("## Speed")
        return page[:a] + section + "\n" + page[a:]

    splice_section(md_path, section, KINDS_BEGIN, KINDS_END, place)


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


def db_cell(x):
    return "none" if x is None else f"{x:+d} dB"


STYLES = {"vorlan": ("tab:red", "o", "-"), "before": ("tab:red", "x", ":"),
          "minimodem": ("tab:blue", "s", "-"), "spandsp": ("tab:green", "^", "-")}


def plot(sweeps, path):
    """sweeps: {(tx, recording): rows}; one panel each, a row per transmitter."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    recs = [r for r, _ in RECORDINGS]
    fig, axes = plt.subplots(len(TXS), len(recs), figsize=(13, 7.6), sharey=True, sharex=True)
    for i, tx in enumerate(TXS):
        for j, rec in enumerate(recs):
            ax = axes[i][j]
            rows = sweeps[(tx, rec)]
            snrs = sorted(rows)
            for rx in RECEIVERS:
                colour, marker, line = STYLES[rx]
                ys = [max(100 * rows[s][rx], 0.05) for s in snrs]
                ax.plot(snrs, ys, marker=marker, color=colour, linestyle=line, label=NAMES[rx],
                        markersize=3.5)
            ax.axhline(1.0, color="grey", linestyle="--", linewidth=0.8)
            ax.set_yscale("log")
            ax.set_ylim(0.04, 300)
            ax.set_title(f"{NAMES[tx]}'s transmitter, {rec}", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
            if i == len(TXS) - 1:
                ax.set_xlabel("SNR in the 300–3400 Hz band (dB)")
        axes[i][0].set_ylabel("character error rate (%), 0 at 0.05")
    axes[0][0].invert_xaxis()
    axes[0][0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def sweep_sections(L, png_name, cols, thresholds, starts, margins):
    """The figure, the 1 % thresholds and the turns' first characters."""
    L.append(f"![character error rate against SNR]({png_name})\n")
    L.append("## 1 % thresholds\n")
    L.append("The lowest SNR from which up every point of the sweep has an error rate at or "
             "below 1 %.\n")
    receiver_rows(L, cols, thresholds)
    L.append("| Vorlan's margin to the best peer | "
             + " | ".join(db_cell(margins[c]) for c in cols) + " |\n")
    L.append("The first character of every turn: a second recording per transmitter of "
             f"{len(TURNS)} short turns, each sent on its own after a second of silence and "
             "each starting in the other shift than the turn before ended in, so that a turn "
             "whose first code (its shift) is lost reads its first characters wrong. Read with "
             "the same impairments, every noise stream; the lowest SNR from which up every "
             "turn's first character was read:\n")
    receiver_rows(L, cols, starts)
    L.append("")


def receiver_rows(L, cols, cells):
    """A table of a figure in dB for each receiver (rows) and recording (cols)."""
    L.append("| receiver | " + " | ".join(f"{NAMES[tx]} tx, {rec}" for tx, rec in cols) + " |")
    L.append("|---|" + "---|" * len(cols))
    for rx in RECEIVERS:
        L.append(f"| {NAMES[rx]} | " + " | ".join(db_cell(cells[c][rx]) for c in cols) + " |")


def report(bench, clean, sweeps, tol, plain, limits, reading, conversation, md_path,
           png_name, rows20, notone, limit_rows):
    recs = [r for r, _ in RECORDINGS]
    # Without the sweeps (--skip sweep) the page has no thresholds, no figure
    # and no tables against SNR.
    cols = [(tx, rec) for tx in TXS for rec in recs if (tx, rec) in sweeps]
    thresholds = {c: {rx: threshold(sweeps[c], rx) for rx in RECEIVERS} for c in cols}
    starts = {c: {rx: starts_threshold(sweeps[c], rx) for rx in RECEIVERS} for c in cols}
    margins = {}
    for c in cols:
        peers = [thresholds[c][rx] for rx in ("minimodem", "spandsp")
                 if thresholds[c][rx] is not None]
        v = thresholds[c]["vorlan"]
        margins[c] = None if v is None or not peers else v - min(peers)
    L = []
    L.append("# Vorlan against other TTY modems\n")
    L.append("Made by `bench/peers/run`; every figure here comes from one run. "
             f"The text is `bench/peers/text.txt` ({len(bench.text)} characters, "
             f"{len(bench.lines)} lines), sent once by spandsp's transmitter (`spandsp_tty tx`, "
             "a line at a time) and once by Vorlan's (`--line-out`), each recording cut to "
             "0.3 s of silence before and 0.5 s after, tones at −15 dBFS peak (lower where the "
             "noise would otherwise pass −16.5 dBFS rms). The same files "
             "go to Vorlan (batch, `--line-in`), minimodem and `spandsp_tty rx`"
             + (", and to an earlier Vorlan (\"Vorlan before\", `--before`: " + BEFORE_WHAT + ")"
                if "before" in RECEIVERS else "") + ". Error rate: "
             "edit distance over the expected text's length, every run of CR and LF counted "
             "as one line end. Noise: white Gaussian noise in the 300–3400 Hz band from fixed "
             "start values, the ratio taken against the tones' power in that band while they "
             f"are on; each point is the mean over {len(NOISES)} noise streams.\n")
    L.append("Recording levels: the SNR is swept three ways — the tones at −15 dBFS with "
             "the noise added under them, and the whole line (tones and noise) brought to a "
             "peak of −10 and of −30 dBFS, as a sound card at an ordinary capture level records "
             "it: at low SNR the tones are then far under the peak.\n")
    if cols:
        sweep_sections(L, png_name, cols, thresholds, starts, margins)
    else:
        L.append("The SNR sweeps were left out of this run (`--skip sweep`).\n")
    if limit_rows:
        lim = {tx: {k: threshold({s: {k: r[k]} for s, r in limit_rows[tx].items()}, k)
                    for k in ("auto", "off")} for tx in TXS}
        L.append("What limits Vorlan: its receiver is fixed. It reads the comparator once a tick "
                 "(3912 Hz; one bit: above zero or not) and calls a bit space when eight ticks "
                 "in a row alternate, somewhere in a window of about 35 of the bit's 86 ticks; "
                 "otherwise mark. It throws away the amplitude and uses about a third of each "
                 "bit, where the peers correlate the tones over whole bits. With a perfect "
                 "carrier detector (the same noise, but only while the tones are on, the "
                 "silences left silent) Vorlan's 1 % threshold is "
                 + ", ".join(f"{db_cell(lim[tx]['auto'])} ({NAMES[tx]} tx)" for tx in TXS)
                 + " with its input following the line and "
                 + ", ".join(db_cell(lim[tx]['off']) for tx in TXS)
                 + " with a plain comparator (none: above 1 % even at +6 dB): that is the "
                 "receiver's own limit with this input, and whatever the sweeps' thresholds "
                 "above (tones at −15 dBFS) lie over it is what the carrier detector "
                 "costs.\n")
        L.append("| SNR (dB), noise only with the tones | "
                 + " | ".join(f"{v} ({NAMES[tx]} tx)" for tx in TXS for v in ("auto", "off"))
                 + " |")
        L.append("|---|" + "---|" * (2 * len(TXS)))
        for snr in sorted(limit_rows[TXS[0]], reverse=True):
            L.append(f"| {snr:+d} | " + " | ".join(pct(limit_rows[tx][snr][v]) for tx in TXS
                                                    for v in ("auto", "off")) + " |")
        L.append("")
    L.append("## What each receiver should read\n")
    L.append("Both transmitters stay in figures across a space: neither sends a figures shift "
             "before a figure that follows a space in figures. spandsp's transmitter does send "
             "a letters shift before a letter there, and, like Vorlan's, a shift at the start; "
             "unlike Vorlan's it sends none after a line feed. Vorlan and spandsp's receiver "
             "stay in figures across a space too; minimodem's receiver returns to letters "
             "after one, so it reads such a figure as its letter. spandsp reads figures H and "
             "G as = and +, and sends # with the code of $, so the text has neither # nor &. "
             "Those are true differences, not noise: each receiver is scored against what its "
             "own rules make of the codes sent, and on the clean recordings:\n")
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
    for rec in recs if cols else []:
        L.append(f"## Error rate (%) against SNR, {rec}\n")
        head = ("| SNR (dB) | " + " | ".join(f"{NAMES[rx]} ({NAMES[tx]} tx)" for tx in TXS
                                               for rx in RECEIVERS) + " |")
        L.append(head)
        L.append("|---|" + "---|" * (len(TXS) * len(RECEIVERS)))
        allsnr = set().union(*[set(sweeps[(tx, rec)]) for tx in TXS])
        for snr in sorted(allsnr, reverse=True):
            cells = [pct(sweeps[(tx, rec)][snr][rx]) if snr in sweeps[(tx, rec)] else ""
                     for tx in TXS for rx in RECEIVERS]
            L.append(f"| {snr:+d} | " + " | ".join(cells) + " |")
        L.append("")
    head = ("| impairment | " + " | ".join(f"{NAMES[rx]} ({NAMES[tx]} tx)" for tx in TXS
                                             for rx in RECEIVERS) + " |")
    L.append(f"## Levels, clipping and G.711 at {TOLERANCE_SNR} dB SNR\n")
    L.append("Level: the tones' peak (noise scaled with them). Clip: the line (tones and "
             "noise) driven that far past full scale, the tones' peak that far above it, and "
             "hard clipped at full scale. µ-law: the tones at that peak, then through G.711 "
             f"µ-law and back (sox). Error rate (%), the mean over {len(NOISES)} noise streams; "
             "after it, in brackets, the turns' first characters read of those sent over the "
             "same streams.\n")
    L.append(head)
    L.append("|---|" + "---|" * (len(TXS) * len(RECEIVERS)))
    for i, (kind, label, _) in enumerate(ROWS):
        cells = []
        for tx in TXS:
            for rx in RECEIVERS:
                r = rows20[tx][i][rx]
                cells.append(f"{pct(r['cer'])} ({r['starts'][0]}/{r['starts'][1]})")
        L.append(f"| {kind} {label} | " + " | ".join(cells) + " |")
    L.append("")
    if notone:
        L.append("## Characters shown from audio with no tones\n")
        L.append(f"Characters per minute (CR and LF not counted) over {notone['minutes']:.0f} "
                 f"minutes of each case: {NO_TONE_STREAMS} streams of "
                 f"{NO_TONE_STREAM_S / 60:.0f} minutes, each its own noise, voices and timing. "
                 "Noise: Gaussian, white (to 4 kHz) or in the 300–3400 Hz band, at that rms "
                 "level, clipped at full scale. Speech: espeak-ng, "
                 f"{len(SPEECH_VOICES)} voices, {len(SPEECH_TEXT)} sentences in random order with "
                 "pauses; call-progress tones: dial (350+440 Hz), ringback (440+480, 2 s on, 4 s "
                 "off), busy (480+620, 0.5 s on and off), DTMF (random keys of all 16, 50–200 ms "
                 "on, 50–300 ms off, −4 to +4 dB twist); these at that peak, with band noise "
                 "40 dB under it.\n")
        L.append("| audio | level (dBFS) | " + " | ".join(NAMES[rx] for rx in RECEIVERS) + " |")
        L.append("|---|---|" + "---|" * len(RECEIVERS))
        for kind in NO_TONE_KINDS:
            for level in NO_TONE_LEVELS:
                c = notone["cases"][(kind, level)]
                L.append(f"| {kind} | {level} | "
                         + " | ".join(f"{c[rx]:.1f}" for rx in RECEIVERS) + " |")
        L.append("")
    L.append(f"## Error rate (%) at {TOLERANCE_SNR} dB SNR with one more impairment\n")
    L.append("Shift: both tones moved by the same number of hertz (single sideband). Scale: "
             "both tones' frequencies off by that share, timing kept. Rate: the bit rate off by "
             "that share (resampled), tones kept.\n")
    L.append(head)
    L.append("|---|" + "---|" * (len(TXS) * len(RECEIVERS)))
    for i, (kind, label, _) in enumerate(TOLERANCE):
        cells = [pct(tol[tx][i][rx]) for tx in TXS for rx in RECEIVERS]
        L.append(f"| {kind} {label} | " + " | ".join(cells) + " |")
    L.append("")
    L.append("Vorlan's cassette input three ways (`--squelch`): following the line (auto, the "
             "default), the fixed −26 dBFS hysteresis after the filter, and a plain "
             "comparator; error rate (%):\n")
    L.append("| audio | " + " | ".join(f"{v} ({NAMES[tx]} tx)" for tx in TXS
                                      for v, _ in SQUELCHES) + " |")
    L.append("|---|" + "---|" * (len(SQUELCHES) * len(TXS)))
    for i, (_, label, _) in enumerate(PLAIN):
        cells = [pct(plain[tx][i][v]) for tx in TXS for v, _ in SQUELCHES]
        L.append(f"| {label} | " + " | ".join(cells) + " |")
    L.append("\nWith a plain comparator the noise in the silences between and around the "
             "transmissions (the spandsp recording has one before every line) is read as "
             "characters at any level; the fixed hysteresis stops that while the noise stays "
             "under it, and stops the tones too once they fall under it; following the line "
             "reads the tones at any level and holds the input idle in the silences.\n")
    L.append(f"Vorlan's limits at {TOLERANCE_SNR} dB SNR: the largest offsets at which its "
             "error rate stays at or below 1 % (bisection, to 1 Hz, 0.1 % and 0.05 %):\n")
    L.append("| offset | " + " | ".join(f"{NAMES[tx]}'s transmitter" for tx in TXS) + " |")
    L.append("|---|" + "---|" * len(TXS))
    for option, unit, _, _ in LIMITS:
        cells = [f"{limits[tx][option][-1]} … {limits[tx][option][1]} {unit}" for tx in TXS]
        L.append(f"| {option} | " + " | ".join(cells) + " |")
    L.append("")
    if reading["runs"] == 0:
        L.append("## Speed\n")
        L.append("Timed by `bench/speed/run`.\n")
        with open(md_path, "w") as f:
            f.write("\n".join(L))
        return thresholds, margins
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
             "The two ends run in step, one after the other on one thread, in blocks of the "
             "line's delay "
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
                    "sweep,notone,tolerance,limits,kinds,speed")
    ap.add_argument("--before", help="an earlier vorlan binary to read everything with too")
    ap.add_argument("--kinds", help="only the real lines' kinds of audio (comma-separated of "
                    "codec,echo,tone,speech,step, or all), spliced into the page as it is")
    ap.add_argument("--where", action="store_true",
                    help="only where the errors arise in the rows still short of the best "
                    "peer (the cassette input's one-bit output read again), spliced into the "
                    "page as it is")
    ap.add_argument("--noises", type=int, default=len(WHERE_NOISES),
                    help="noise streams a point for --where (default %(default)s)")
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
    if args.before:
        add_before(args.before)
    bench = Bench(tools, work, lines, args.workers)
    bench.make_sources()
    md_path = os.path.join(args.docs, "peers.md")
    if args.where:
        if not os.access(tools.one_bit, os.X_OK):
            sys.exit(f"peers: {tools.one_bit} is not built")
        noises = tuple(7001 + k for k in range(args.noises))
        rates = where_errors(bench, noises=noises)
        locations = locate(bench, noises=noises)
        splice_where(md_path, where_report(rates, locations, len(noises)))
        for (tx, i, level), r in rates.items():
            print(f"{KINDS[i][1]}, {tx} tx, {level:+d} dB: " + ", ".join(
                f"{c} {pct(r[c])}" for c in WHERE_COLUMNS) + f"; {where_verdict(r)}", flush=True)
        for (tx, i), c in locations.items():
            print(f"bits, {KINDS[i][1]}, {tx} tx: " + ", ".join(
                f"{' '.join(k)} {v:g}" for k, v in sorted(c.items(), key=lambda kv: str(kv[0]))
                if isinstance(k, tuple)), flush=True)
        print(f"where the errors arise: {len(rates)} rows ({time.time() - started:.0f} s)")
        return
    if args.kinds:
        only = None if args.kinds == "all" else set(args.kinds.split(","))
        rates = kinds(bench, only)
        limits = codec_limits(bench) if only is None or "codec" in only else None
        splice_kinds(md_path, kinds_report(rates, limits))
        worst = max(100 * (r["vorlan"] - min(r["minimodem"], r["spandsp"]))
                    for r in rates.values())
        print(f"kinds of audio: Vorlan at most {worst:+.1f} points over the best peer "
              f"({time.time() - started:.0f} s)")
        return
    clean = check_clean(bench)
    print("clean recordings read", flush=True)
    sweeps = {}
    if "sweep" not in skip:
        for tx in TXS:
            for rec, extra in RECORDINGS:
                sweeps[(tx, rec)] = snr_sweep(bench, tx, extra)
        print("SNR sweeps done", flush=True)
    limit_rows = {tx: receiver_limit(bench, tx) for tx in TXS} if "sweep" not in skip else {}
    rows20 = {tx: rows_at_20(bench, tx) for tx in TXS}
    print("levels, clipping and G.711 done", flush=True)
    notone = no_tones(bench) if "notone" not in skip else None
    print("no-tone audio done", flush=True)
    tol = {tx: (tolerance(bench, tx) if "tolerance" not in skip
                else [{rx: None for rx in RECEIVERS} for _ in TOLERANCE]) for tx in TXS}
    plain = {tx: (plain_comparator(bench, tx) if "tolerance" not in skip
                  else [{v: None for v, _ in SQUELCHES} for _ in PLAIN]) for tx in TXS}
    print("tolerance rows done", flush=True)
    limits = {tx: (vorlan_limits(bench, tx) if "limits" not in skip
                   else {o: {-1: "?", 1: "?"} for o, _, _, _ in LIMITS}) for tx in TXS}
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
    if sweeps:
        plot(sweeps, os.path.join(args.docs, png))
    # The page is written afresh; the section that --where made is kept as
    # it stands (it is measured only by --where).
    where_section = None
    if os.path.exists(md_path):
        with open(md_path) as f:
            old_page = f.read()
        if WHERE_BEGIN in old_page and WHERE_END in old_page:
            a = old_page.index(WHERE_BEGIN)
            where_section = old_page[a:old_page.index(WHERE_END) + len(WHERE_END) + 1]
    thresholds, margins = report(bench, clean, sweeps, tol, plain, limits, reading,
                                 conversation, md_path, png, rows20, notone, limit_rows)
    if "kinds" not in skip:
        splice_kinds(md_path, kinds_report(kinds(bench), codec_limits(bench)))
        print("kinds of audio done", flush=True)
    if where_section:
        splice_where(md_path, where_section)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"thresholds": {str(k): v for k, v in thresholds.items()},
                   "margins": {str(k): v for k, v in margins.items()},
                   "sweeps": {str(k): v for k, v in sweeps.items()},
                   "limit": limit_rows, "rows20": rows20,
                   "notone": {str(k): v for k, v in notone["cases"].items()} if notone else None,
                   "tolerance": tol, "plain": plain, "limits": limits, "reading": reading,
                   "conversation": conversation}, f, indent=1, default=str)
    if not thresholds:
        print(f"done without the SNR sweeps ({time.time() - started:.0f} s)")
        return
    parts = [f"{rx} " + "/".join(db(thresholds[c][rx]) for c in thresholds) for rx in RECEIVERS]
    print("1% thresholds in dB SNR (" + " / ".join(f"{tx} tx {rec}" for tx, rec in thresholds)
          + "): " + ", ".join(parts) + "; Vorlan's margin to the best peer "
          + "/".join(db(margins[c]) for c in margins) + f" dB ({time.time() - started:.0f} s)")


if __name__ == "__main__":
    main()
