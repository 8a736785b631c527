"""Calls between vorlan and the tests' own user agent (ua.py) on 127.0.0.1,
for what real far ends do to the media and no client does on demand.

    media_test.py VORLAN SCENARIO

Each scenario is one call; status 0 when it went as it should, 1 when not,
77 (skipped) without minimodem.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ua  # noqa: E402


class Vorlan:
    """A vorlan on a SIP line in batch mode: keys through a pipe, its screen,
    messages and trace in files of `folder`."""

    def __init__(self, exe, folder, name, *args):
        self.port = ua.free_port()
        self.uri = "sip:vorlan@127.0.0.1:%d" % self.port
        self.out = os.path.join(folder, name + ".out")
        self.err = os.path.join(folder, name + ".err")
        self.trace = os.path.join(folder, name + ".jsonl")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.proc = subprocess.Popen(
                [exe, "--line", "sip", "--sip-listen", "127.0.0.1:%d" % self.port, "--trace",
                 self.trace] + list(args), stdin=subprocess.PIPE, stdout=out, stderr=err)

    def keys(self, text):
        try:
            self.proc.stdin.write(text.encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def text(self, which="out"):
        with open(getattr(self, which), "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, text, timeout, which="out"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.text(which):
                return True
            time.sleep(0.1)
        return False

    def finish(self):
        """Hangs up, ends its input and waits for it; its exit status."""
        self.keys("\x03")
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return 124


class Run:
    def __init__(self, exe):
        self.exe = exe
        self.dir = tempfile.mkdtemp()
        self.failures = []
        self.vorlans = []

    def vorlan(self, *args):
        v = Vorlan(self.exe, self.dir, "vorlan%d" % len(self.vorlans), *args)
        self.vorlans.append(v)
        return v

    def check(self, ok, what, show=None):
        if not ok:
            self.failures.append(what)
            print("FAIL: " + what, file=sys.stderr)
            if show is not None:
                for line in show.splitlines()[-15:]:
                    print("    " + line, file=sys.stderr)

    def tones(self, text, before=1.0, after=1.0):
        """`text` as TTY tones with silence around it."""
        return ua.silence(before) + ua.tty_tones(text, os.path.join(self.dir, "t")) + \
            ua.silence(after)

    def read_recording(self, agent, since):
        path = os.path.join(self.dir, "rec%f.wav" % since)
        agent.recording(path, since)
        return ua.tty_read(path)

    def end(self):
        for v in self.vorlans:
            if v.proc.poll() is None:
                v.finish()
        if self.failures and os.environ.get("VORLAN_KEEP_FAILED"):
            print("kept: " + self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self.failures:
            print("%d failed" % len(self.failures), file=sys.stderr)
            return 1
        print("ok")
        return 0


def answered_call(run, *args):
    """A vorlan (with `args`) called by a new agent and answered."""
    v = run.vorlan(*args)
    time.sleep(0.5)
    agent = ua.Agent()
    result = {}

    def ring_and_answer():
        if v.wait_for("Incoming call", 10, "err"):
            v.keys("\r")

    t = threading.Thread(target=ring_and_answer)
    t.start()
    resp = agent.call(v.uri)
    t.join()
    result["code"] = resp.code if resp else 0
    run.check(result["code"] == 200, "vorlan did not answer the agent (%s)" % result["code"],
              v.text("err"))
    return v, agent


def check_vorlan_reads(run, v, text, what, timeout=15):
    run.check(v.wait_for(text, timeout), "%s: vorlan did not show '%s'" % (what, text), v.text())


def check_agent_reads(run, v, agent, text, what):
    """Vorlan types `text`; the agent's recording of it reads back."""
    since = time.monotonic()
    v.keys(text + "\r")
    time.sleep(0.16 * (len(text) + 4) + 1.5)
    got = run.read_recording(agent, since)
    run.check(text in got, "%s: the agent read '%s', not '%s'" % (what, got, text))


def keep_talking(agent, seconds):
    """The agent's stream of silence for `seconds`, in the background."""
    t = threading.Thread(target=agent.play, args=(agent.frames(ua.silence(seconds)),))
    t.start()
    return t


# --- scenarios


def scenario_call(run):
    """A plain call both ways, hung up by the agent."""
    v, agent = answered_call(run)
    agent.play(agent.frames(run.tones("UA SAYS 1")))
    check_vorlan_reads(run, v, "UA SAYS 1", "plain call")
    talk = keep_talking(agent, 6)
    check_agent_reads(run, v, agent, "VORLAN 2", "plain call")
    talk.join()
    agent.hang_up()
    run.check(v.wait_for("The far end hung up", 5, "err"), "vorlan did not see the hang-up",
              v.text("err"))


SCENARIOS = {name[len("scenario_"):]: f for name, f in globals().items()
             if name.startswith("scenario_")}


def main():
    exe, name = sys.argv[1], sys.argv[2]
    if shutil.which("minimodem") is None:
        print("minimodem is not installed")
        return 77
    run = Run(exe)
    try:
        SCENARIOS[name](run)
    finally:
        status = run.end()
    return status


if __name__ == "__main__":
    sys.exit(main())
