"""Calls between vorlan and the tests' own user agent (ua.py) on 127.0.0.1,
for what real far ends do to the media and no client does on demand.

    media_test.py VORLAN SCENARIO

Each scenario is one call; status 0 when it went as it should, 1 when not,
77 (skipped) without minimodem.
"""

import os
import random
import shutil
import socket
import ssl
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


def answered_call(run, *args, agent=None):
    """A vorlan (with `args`) called by `agent` (a new one if none) and
    answered."""
    v = run.vorlan(*args)
    time.sleep(0.5)
    agent = agent or ua.Agent()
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


def check_still_up(run, v, agent, what):
    run.check(not agent.hung_up_on() and v.proc.poll() is None,
              "%s: vorlan hung up" % what, v.text("err"))


def trace_records(v, what):
    return [line for line in open(v.trace) if '"what":"%s"' % what in line]


def scenario_silence_suppressed(run):
    """A far end that sends nothing while it is quiet, but its RTCP reports:
    12 s of that do not end a call whose timeout is 8 s; what it says after
    arrives. Vorlan's own reports reach it."""
    v, agent = answered_call(run, "--sip-media-timeout", "8")
    agent.rtcp_every = 2.0
    start = time.monotonic()
    agent.play(agent.frames(run.tones("QUIET ONE", 0.2, 0.2), suppress=True))
    check_vorlan_reads(run, v, "QUIET ONE", "before the silence")
    agent.play(agent.frames(ua.silence(12) + run.tones("AND TWO", 0, 0.2), suppress=True))
    check_vorlan_reads(run, v, "AND TWO", "after 12 s of silence")
    check_still_up(run, v, agent, "silence suppressed")
    run.check(len(agent.reports(start)) >= 2, "vorlan sent no RTCP reports")
    agent.hang_up()
    v.finish()
    run.check(trace_records(v, "rtcp"), "vorlan's trace has none of the agent's reports")


def scenario_comfort_noise(run):
    """A far end that sends only comfort noise while it is quiet (payload
    type 13, every 200 ms) and no RTCP keeps the call up."""
    v, agent = answered_call(run, "--sip-media-timeout", "4")
    agent.play(agent.frames(ua.silence(9) + run.tones("NOISE 3", 0, 0.2), comfort_noise=True))
    check_vorlan_reads(run, v, "NOISE 3", "after comfort noise")
    check_still_up(run, v, agent, "comfort noise")


def scenario_jumps(run):
    """Timestamps that jump ahead 1 s and back 205 ms, and a new SSRC, all
    within one message: the message arrives whole."""
    v, agent = answered_call(run)
    text = "THE QUICK BROWN FOX 1234"
    frames = agent.frames(run.tones(text, 1.0, 0.5))
    jumps = {60: 8000, 90: -1640, 120: None, 150: -800}

    def on_frame(n):
        if n in jumps:
            if jumps[n] is None:
                agent.ssrc = (agent.ssrc + 12345) & 0xFFFFFFFF
                agent.seq += 1000
            else:
                agent.ts += jumps[n]

    agent.play(frames, on_frame=on_frame)
    check_vorlan_reads(run, v, text, "timestamps and SSRC jumping")
    agent.hang_up()
    v.finish()
    media = trace_records(v, "media")
    run.check(media and '"late":0,' in media[-1], "packets were late: %s" % media)


def scenario_reinvite_port(run):
    """A re-INVITE that moves the far end's media to a new port: vorlan sends
    there, and takes what the far end sends from there."""
    v, agent = answered_call(run)
    talk = keep_talking(agent, 2)
    talk.join()
    old = agent.rtp_port
    agent.move_media()
    resp = agent.reinvite()
    run.check(resp is not None and resp.code == 200, "the re-INVITE was not answered 200")
    agent.play(agent.frames(run.tones("MOVED 5", 0.5, 0.5)))
    check_vorlan_reads(run, v, "MOVED 5", "from the new port")
    talk = keep_talking(agent, 6)
    since = time.monotonic()
    check_agent_reads(run, v, agent, "NEW PORT 6", "to the new port")
    talk.join()
    got = agent.received(since)
    ports = sorted(set(p.port for p in got))
    run.check(ports == [agent.rtp_port],
              "after the re-INVITE vorlan sent to %s, not to %d alone (the old was %d)"
              % (ports, agent.rtp_port, old))


def scenario_stranger(run):
    """Injected RTP from another address, another SSRC, while the far end
    talks: never played. When the far end vanishes, the stranger's packets
    do not keep the call up."""
    v, agent = answered_call(run, "--sip-media-timeout", "4")
    stranger = ua.Agent()
    stranger.remote_media = ("127.0.0.1", 0)
    injected = stranger.frames(run.tones("INJECTED TEXT", 0.5, 0.5))
    far = agent.frames(run.tones("FAR END 7", 0.5, 1.0))
    target = {}

    def inject():
        while "to" not in target:
            time.sleep(0.01)
        stranger.play(injected + stranger.frames(ua.silence(12)), to=target["to"])

    # The stranger aims at vorlan's media port, which the agent learnt.
    t = threading.Thread(target=inject)
    t.start()
    while not agent.received():
        time.sleep(0.05)
    target["to"] = agent.received()[0].source
    agent.play(far)
    check_vorlan_reads(run, v, "FAR END 7", "beside a stranger")
    run.check("INJECTED" not in v.text(), "a stranger's RTP was played", v.text())
    # The far end goes quiet altogether; the stranger goes on.
    run.check(agent.hung_up_on(8), "the stranger's packets kept the call up", v.text("err"))
    stranger.stopped = True
    t.join()
    v.finish()
    media = trace_records(v, "media")
    run.check(media and '"strangers":0,' not in media[-1], "no stranger counted: %s" % media)


def scenario_hold(run):
    """The far end holds the call (sendonly, then inactive) and sends nothing
    for longer than the timeout: vorlan answers recvonly and inactive, sends
    nothing, and keeps the call; after the resume text goes both ways."""
    v, agent = answered_call(run, "--sip-media-timeout", "4")
    keep_talking(agent, 1).join()
    for offered, answered in (("sendonly", "recvonly"), ("inactive", "inactive")):
        resp = agent.reinvite(direction=offered)
        run.check(resp is not None and resp.code == 200, "hold (%s) not answered" % offered)
        got = ua.parse_sdp(resp.body)[2] if resp is not None else None
        run.check(got == answered, "hold (%s) answered %s, not %s" % (offered, got, answered))
        time.sleep(1.0)
        since = time.monotonic()
        time.sleep(3.5)
        run.check(not agent.received(since), "vorlan sent RTP while %s" % answered)
    check_still_up(run, v, agent, "on hold")
    resp = agent.reinvite(direction="sendrecv")
    run.check(resp is not None and ua.parse_sdp(resp.body)[2] == "sendrecv",
              "the resume was not answered sendrecv")
    talk = keep_talking(agent, 6)
    check_agent_reads(run, v, agent, "AFTER HOLD 8", "after the resume")
    talk.join()
    agent.play(agent.frames(run.tones("BACK 9", 0.3, 0.5)))
    check_vorlan_reads(run, v, "BACK 9", "after the resume")
    check_still_up(run, v, agent, "after the resume")


def options_request(port, call_id, padding=0):
    """An OPTIONS to vorlan at `port` from `port`'s caller, with a header
    of `padding` bytes."""
    lines = ["OPTIONS sip:vorlan@127.0.0.1:%d SIP/2.0" % port,
             "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s;rport" % (port, call_id),
             "Max-Forwards: 70", "From: <sip:ua@127.0.0.1>;tag=%s" % call_id,
             "To: <sip:vorlan@127.0.0.1:%d>" % port, "Call-ID: %s@ua" % call_id,
             "CSeq: 1 OPTIONS"]
    if padding:
        lines.append("X-Padding: " + "p" * padding)
    return ("\r\n".join(lines) + "\r\nContent-Length: 0\r\n\r\n").encode()


def ask(sock, port, data, call_id, timeout=10.0):
    """Sends `data` to vorlan until the response to `call_id` comes (as a
    UDP client retransmits); the response, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        sock.sendto(data, ("127.0.0.1", port))
        sock.settimeout(0.3)
        try:
            while True:
                reply, _ = sock.recvfrom(65535)
                msg = ua.Message.parse(reply)
                if (msg.get("call-id") or "").startswith(call_id):
                    return msg
        except socket.timeout:
            continue
    return None


def scenario_messages(run):
    """OPTIONS (a keep-alive, a question of what this end takes) answered
    200 with Allow and Accept; the largest UDP datagram is read whole and
    answered; a message cut short or of garbage changes nothing; over TLS
    a message beyond 64 KB closes its connection alone."""
    cert = os.path.join(run.dir, "self.pem")
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert, "-out",
         cert + ".crt", "-days", "2", "-subj", "/CN=vorlan"], capture_output=True)
    if made.returncode == 0:
        with open(cert + ".crt") as c, open(cert, "a") as k:
            k.write(c.read())
        os.chmod(cert, 0o600)
    v = run.vorlan(*(["--sip-tls-cert", cert] if made.returncode == 0 else []))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    resp = ask(sock, v.port, options_request(v.port, "plain"), "plain")
    run.check(resp is not None and resp.code == 200, "OPTIONS not answered 200", v.text("err"))
    if resp is not None:
        allow = [m.strip() for m in (resp.get("allow") or "").split(",")]
        for m in ("INVITE", "ACK", "CANCEL", "BYE", "OPTIONS"):
            run.check(m in allow, "OPTIONS: Allow lacks %s: %s" % (m, allow))
        run.check(resp.get("accept") == "application/sdp",
                  "OPTIONS: Accept is %s" % resp.get("accept"))
    # The largest datagram UDP over IPv4 carries: 65507 bytes.
    big = options_request(v.port, "big", 1)
    big = options_request(v.port, "big", 65507 - len(big) + 1)
    run.check(len(big) == 65507, "the test's datagram is %d bytes" % len(big))
    resp = ask(sock, v.port, big, "big")
    run.check(resp is not None and resp.code == 200, "a 64 KB OPTIONS was not answered 200",
              v.text("err"))
    # Cut short (its Content-Length says more than came), and garbage.
    short = options_request(v.port, "short").replace(b"Content-Length: 0", b"Content-Length: 900")
    sock.sendto(short, ("127.0.0.1", v.port))
    sock.sendto(bytes(random.getrandbits(8) for _ in range(65507)), ("127.0.0.1", v.port))
    sock.sendto(b"INVITE sip:x SIP/2.0\r\n" + b"A" * 65000, ("127.0.0.1", v.port))
    resp = ask(sock, v.port, options_request(v.port, "after"), "after")
    run.check(resp is not None and resp.code == 200, "OPTIONS not answered after garbage",
              v.text("err"))
    if made.returncode == 0:
        # Over TLS on the next port: past 64 KB the connection is closed
        # unanswered; a new one is served.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def over_tls(data):
            with socket.create_connection(("127.0.0.1", v.port + 1), timeout=10) as raw:
                with ctx.wrap_socket(raw) as t:
                    try:
                        t.sendall(data)
                        got = b""
                        while b"\r\n\r\n" not in got:
                            chunk = t.recv(65535)
                            if not chunk:
                                break
                            got += chunk
                        return got
                    except (ConnectionError, ssl.SSLError):
                        return b""

        got = over_tls(options_request(v.port, "huge", 70000).replace(b"UDP", b"TLS"))
        run.check(got == b"", "a 70 KB message over TLS was answered: %r" % got[:60])
        got = over_tls(options_request(v.port, "tls").replace(b"UDP", b"TLS"))
        run.check(got.startswith(b"SIP/2.0 200"), "OPTIONS over TLS after the huge one: %r"
                  % got[:60], v.text("err"))
    run.check(v.proc.poll() is None, "vorlan ended", v.text("err"))
    run.check(v.finish() == 0, "vorlan did not end cleanly", v.text("err"))


def scenario_rekey(run):
    """A call in SRTP whose far end re-keys with a re-INVITE, first in the
    same suite (vorlan keeps its own key, under the new tag), then in
    another (vorlan answers with a new key of its own): what the far end
    sends under its old key while the new one is offered, and then under the
    new one, arrives whole, and so does what vorlan sends."""
    try:
        ua.Srtp(SUITE_80, ua.srtp_key())
    except ImportError:
        print("python's cryptography package is missing")
        sys.exit(77)
    agent = ua.Agent()
    old_key = ua.srtp_key()
    agent.crypto = (1, SUITE_80, old_key)
    agent.srtp_out = ua.Srtp(SUITE_80, old_key)
    v, agent = answered_call(run, agent=agent)
    theirs = ua.crypto_of(agent.answer_body)
    run.check(len(theirs) == 1 and theirs[0][:2] == (1, SUITE_80),
              "vorlan's answer keys %s" % theirs)
    if not theirs:
        return
    agent.srtp_in = [ua.Srtp(SUITE_80, theirs[0][2])]
    agent.play(agent.frames(run.tones("OLD KEY 1", 0.5, 0.3)))
    check_vorlan_reads(run, v, "OLD KEY 1", "under the first key")

    # The same suite under a new tag: vorlan keeps its key.
    new_key = ua.srtp_key()
    agent.crypto = (2, SUITE_80, new_key)
    talk = keep_talking(agent, 0.6)  # under the old key while the offer is out
    resp = agent.reinvite()
    talk.join()
    run.check(resp is not None and resp.code == 200, "the re-key was not answered 200")
    got = ua.crypto_of(agent.answer_body)
    run.check(got == [(2, SUITE_80, theirs[0][2])],
              "the re-key in the same suite was answered %s, not vorlan's key under tag 2" % got)
    # A few packets still under the old key, then the new one.
    frames = agent.frames(run.tones("NEW KEY 2", 0.5, 0.3))
    agent.play(frames[:10])
    agent.srtp_out = ua.Srtp(SUITE_80, new_key)
    agent.play(frames[10:])
    check_vorlan_reads(run, v, "NEW KEY 2", "under the far end's new key")

    # Another suite: vorlan answers with a new key of its own and sends under it.
    other = ua.srtp_key()
    agent.crypto = (3, SUITE_32, other)
    resp = agent.reinvite()
    got = ua.crypto_of(agent.answer_body)
    run.check(resp is not None and resp.code == 200 and len(got) == 1 and
              got[0][:2] == (3, SUITE_32) and got[0][2] != theirs[0][2],
              "the re-key in another suite was answered %s" % got)
    if len(got) == 1:
        agent.srtp_in = [ua.Srtp(SUITE_32, got[0][2])]
    agent.srtp_out = ua.Srtp(SUITE_32, other)
    talk = keep_talking(agent, 6)
    check_agent_reads(run, v, agent, "VORLAN 3", "under vorlan's new key")
    talk.join()
    agent.play(agent.frames(run.tones("SHORT TAG 4", 0.3, 0.3)))
    check_vorlan_reads(run, v, "SHORT TAG 4", "in the other suite")
    agent.hang_up()
    v.finish()
    rekeyed = trace_records(v, "rekeyed")
    run.check(len(rekeyed) == 2 and '"ours":false' in rekeyed[0] and '"ours":true' in rekeyed[1],
              "vorlan's trace of the re-keys: %s" % rekeyed)
    media = trace_records(v, "media")
    run.check(media and '"srtp_rejected":0' in media[-1],
              "packets failed SRTP's check: %s" % media)


SUITE_80 = "AES_CM_128_HMAC_SHA1_80"
SUITE_32 = "AES_CM_128_HMAC_SHA1_32"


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
