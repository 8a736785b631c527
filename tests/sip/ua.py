"""A scriptable SIP user agent of the tests' own, on raw UDP sockets.

It does on demand what no client does: calls and answers, moves its media
with a re-INVITE, holds, and sends RTP exactly as a scenario says (silence
suppressed, comfort noise only, timestamps or SSRC jumping, from another
address). What it receives is kept packet by packet and can be turned into
a WAV file for a TTY decoder. Standard library only; one dialog at a time.

    ua = Agent()                       # SIP and RTP on 127.0.0.1, ports of its own
    ua.call("sip:vorlan@127.0.0.1:5070")
    ua.play(ua.frames(samples))        # paced, 20 ms a packet
    ua.reinvite(direction="sendonly")
    ua.hang_up()
"""

import base64
import hashlib
import hmac
import os
import random
import re
import socket
import struct
import threading
import time
import wave

FRAME = 160  # 20 ms at 8000 Hz
PT_PCMU = 0
PT_CN = 13


# --- G.711 µ-law


def mulaw_encode(sample):
    """A 16-bit linear sample as a µ-law byte."""
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample), 32635) + 0x84
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not magnitude & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def mulaw_decode(byte):
    byte = ~byte & 0xFF
    magnitude = (((byte & 0x0F) << 3) + 0x84) << ((byte >> 4) & 0x07)
    return (0x84 - magnitude) if byte & 0x80 else (magnitude - 0x84)


_DECODE = [mulaw_decode(b) for b in range(256)]
_SILENT = mulaw_encode(0)


def read_wav(path):
    """The samples of a 16-bit mono 8000 Hz WAV file."""
    with wave.open(path, "rb") as w:
        assert w.getframerate() == 8000 and w.getsampwidth() == 2 and w.getnchannels() == 1
        data = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def silence(seconds):
    return [0] * int(seconds * 8000)


# --- SIP messages


def _token():
    return "%016x" % random.getrandbits(64)


class Message:
    """A SIP request or response: its first line, headers in order, body."""

    COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact",
               "l": "content-length", "c": "content-type"}

    def __init__(self, first, headers=None, body=""):
        self.first = first
        self.headers = headers or []
        self.body = body

    @classmethod
    def parse(cls, data):
        text = data.decode("utf-8", "replace")
        head, _, body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        headers = []
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and headers:
                headers[-1] = (headers[-1][0], headers[-1][1] + " " + line.strip())
                continue
            name, _, value = line.partition(":")
            name = name.strip().lower()
            headers.append((cls.COMPACT.get(name, name), value.strip()))
        return cls(lines[0], headers, body)

    def get(self, name, default=None):
        for n, v in self.headers:
            if n == name.lower():
                return v
        return default

    def all(self, name):
        return [v for n, v in self.headers if n == name.lower()]

    @property
    def is_request(self):
        return not self.first.startswith("SIP/2.0")

    @property
    def method(self):
        return self.first.split()[0] if self.is_request else self.get("cseq").split()[1]

    @property
    def code(self):
        return int(self.first.split()[1]) if not self.is_request else 0

    def encode(self):
        lines = [self.first] + ["%s: %s" % (n.title() if n != "call-id" else "Call-ID", v)
                                for n, v in self.headers if n != "content-length"]
        lines.append("Content-Length: %d" % len(self.body.encode()))
        return ("\r\n".join(lines) + "\r\n\r\n" + self.body).encode()


def uri_of(value):
    """The URI in a From, To or Contact value."""
    m = re.search(r"<([^>]*)>", value)
    return m.group(1) if m else value.split(";")[0].strip()


def tag_of(value):
    m = re.search(r";\s*tag=([^;>\s]+)", value)
    return m.group(1) if m else None


def address_of(uri):
    """(host, port) of a sip: URI."""
    m = re.match(r"sips?:(?:[^@]*@)?([^:;>]+)(?::(\d+))?", uri)
    return m.group(1), int(m.group(2) or 5060)


def make_sdp(host, port, direction="sendrecv", payload_types=(PT_PCMU,), session=1,
             crypto=None):
    """With `crypto` (tag, suite, key), the key in RTP/SAVP."""
    pts = " ".join(str(p) for p in payload_types)
    names = {0: "PCMU/8000", 8: "PCMA/8000", 13: "CN/8000"}
    maps = "".join("a=rtpmap:%d %s\r\n" % (p, names[p]) for p in payload_types if p in names)
    if crypto:
        maps += "a=crypto:%d %s inline:%s\r\n" % crypto
    return ("v=0\r\no=ua %d %d IN IP4 %s\r\ns=ua\r\nc=IN IP4 %s\r\nt=0 0\r\n"
            "m=audio %d RTP/%s %s\r\n%sa=ptime:20\r\na=%s\r\n"
            % (session, session, host, host, port, "SAVP" if crypto else "AVP", pts, maps,
               direction))


def crypto_of(text):
    """The (tag, suite, key) of each a=crypto of a description."""
    return [(int(m.group(1)), m.group(2), m.group(3))
            for m in re.finditer(r"a=crypto:(\d+) (\S+) inline:([^|\s]+)", text)]


def srtp_key():
    """A fresh master key and salt (30 bytes) in base64."""
    return base64.b64encode(os.urandom(30)).decode()


class Srtp:
    """SRTP for one direction of a stream (RFC 3711): AES_CM_128 with an
    HMAC-SHA1 tag of 80 or 32 bits, under one master key and salt, no key
    derivation rate, no key index. Needs the cryptography package."""

    def __init__(self, suite, key):
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        self._cipher = lambda k, iv: Cipher(algorithms.AES(k), modes.CTR(iv)).encryptor()
        raw = base64.b64decode(key)
        master, salt = raw[:16], raw[16:30]

        def derive(label, n):
            x = bytearray(salt)
            x[7] ^= label
            return self._cipher(master, bytes(x) + b"\0\0").update(b"\0" * n)

        self.key = derive(0, 16)
        self.auth = derive(1, 20)
        self.salt = int.from_bytes(derive(2, 14), "big")
        self.tag_len = 4 if suite.endswith("_32") else 10
        self.streams = {}  # SSRC: (rollover count, highest sequence)

    def _index(self, ssrc, seq):
        roc, high = self.streams.get(ssrc, (0, seq))
        if high > 0xC000 and seq < 0x4000:
            roc, high = roc + 1, seq
        elif seq > high:
            high = seq
        self.streams[ssrc] = (roc, high)
        return roc

    def _crypt(self, packet, roc):
        seq, ssrc = struct.unpack("!H4xI", packet[2:12])
        iv = (self.salt << 16) ^ (ssrc << 64) ^ (((roc << 16) | seq) << 16)
        return packet[:12] + self._cipher(self.key, iv.to_bytes(16, "big")).update(packet[12:])

    def _tag(self, data, roc):
        return hmac.new(self.auth, data + struct.pack("!I", roc), hashlib.sha1).digest()[
            :self.tag_len]

    def protect(self, packet):
        seq, ssrc = struct.unpack("!H4xI", packet[2:12])
        roc = self._index(ssrc, seq)
        out = self._crypt(packet, roc)
        return out + self._tag(out, roc)

    def unprotect(self, packet):
        """The plain packet, or None for one that fails the check."""
        if len(packet) < 12 + self.tag_len:
            return None
        body, tag = packet[:-self.tag_len], packet[-self.tag_len:]
        seq, ssrc = struct.unpack("!H4xI", body[2:12])
        roc = self.streams.get(ssrc, (0, seq))[0]
        if not hmac.compare_digest(self._tag(body, roc), tag):
            return None
        self._index(ssrc, seq)
        return self._crypt(body, roc)


def parse_sdp(text):
    """(host, port, direction, payload types) of the first audio stream."""
    host = port = None
    direction = "sendrecv"
    pts = []
    for line in text.replace("\r", "").split("\n"):
        if line.startswith("c=IN IP4 "):
            host = line.split()[2]
        elif line.startswith("m=audio "):
            w = line.split()
            port = int(w[1])
            pts = [int(p) for p in w[3:]]
        elif line[2:] in ("sendrecv", "sendonly", "recvonly", "inactive") and line.startswith("a="):
            direction = line[2:]
    return host, port, direction, pts


class Received:
    """One RTP or RTCP packet received."""

    def __init__(self, when, source, data, port=0):
        self.when = when
        self.port = port  # the agent's port it arrived on
        self.source = source
        self.data = data
        self.version = data[0] >> 6 if data else 0
        if len(data) >= 12:
            self.pt = data[1] & 0x7F
            self.seq, self.ts, self.ssrc = struct.unpack("!HII", data[2:12])
            cc = data[0] & 0x0F
            self.payload = data[12 + 4 * cc:]


class Agent:
    """One SIP user agent: SIP, RTP and RTCP sockets on `host`."""

    def __init__(self, host="127.0.0.1", user="ua", sip_port=0):
        self.host = host
        self.user = user
        self.sip = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sip.bind((host, sip_port))
        self.sip_port = self.sip.getsockname()[1]
        self.rtp, self.rtcp = self._rtp_pair()
        self.rtp_port = self.rtp.getsockname()[1]
        self.lock = threading.Condition()
        self.messages = []  # SIP messages received, in order
        self.packets = []   # RTP received (Received), on any of its RTP sockets
        self.rtcp_packets = []
        self.direction = "sendrecv"
        self.crypto = None    # (tag, suite, key) offered: SRTP, this end's key
        self.srtp_out = None  # Srtp for what it sends
        self.srtp_in = []     # Srtp for what it receives, each tried in turn
        self.answer_body = ""  # the far end's last description
        self.dialog = None
        self.remote_media = None  # (host, port) the far end's SDP gives
        self.remote_direction = "sendrecv"
        self.ssrc = random.getrandbits(32)
        self.seq = random.getrandbits(16)
        self.ts = random.getrandbits(32)
        self.stopped = False
        self.rtcp_every = 0.0  # seconds between the agent's receiver reports; 0: none
        self._sockets = [self.sip, self.rtp, self.rtcp]
        for s, kind in ((self.sip, "sip"), (self.rtp, "rtp"), (self.rtcp, "rtcp")):
            self._listen(s, kind)
        threading.Thread(target=self._report, daemon=True).start()

    def _report(self):
        """A receiver report (with no report block) and a CNAME every
        rtcp_every seconds, to the far end's RTCP port."""
        while not self.stopped:
            time.sleep(self.rtcp_every or 0.2)
            if not self.rtcp_every or not self.remote_media or self.stopped:
                continue
            rr = struct.pack("!BBHI", 0x80, 201, 1, self.ssrc)
            cname = b"ua@" + self.host.encode()
            item = bytes([1, len(cname)]) + cname
            item += b"\0" * (4 - (len(item) + 4) % 4)
            sdes = struct.pack("!BBHI", 0x81, 202, (len(item) + 8) // 4 - 1, self.ssrc) + item
            try:
                self.rtcp.sendto(rr + sdes, (self.remote_media[0], self.remote_media[1] + 1))
            except OSError:
                return

    # --- sockets and threads

    def _rtp_pair(self):
        for _ in range(100):
            rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rtp.bind((self.host, 0))
            port = rtp.getsockname()[1]
            if port % 2 == 0 and port < 65535:
                rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    rtcp.bind((self.host, port + 1))
                    return rtp, rtcp
                except OSError:
                    rtcp.close()
            rtp.close()
        raise OSError("no pair of RTP ports")

    def _listen(self, sock, kind):
        port = sock.getsockname()[1]

        def loop():
            while not self.stopped:
                try:
                    data, source = sock.recvfrom(65535)
                except OSError:
                    return
                now = time.monotonic()
                if kind == "rtp" and self.srtp_in:
                    data = next((p for p in (s.unprotect(data) for s in self.srtp_in) if p),
                                None)
                    if data is None:
                        continue
                if kind == "sip":
                    self._on_sip(Message.parse(data), source)
                else:
                    with self.lock:
                        (self.packets if kind == "rtp" else self.rtcp_packets).append(
                            Received(now, source, data, port))
                        self.lock.notify_all()

        threading.Thread(target=loop, daemon=True).start()

    def move_media(self):
        """New RTP and RTCP sockets (a new port); the old ones stay open and
        keep recording, so that what still arrives there is seen."""
        self.rtp, self.rtcp = self._rtp_pair()
        self.rtp_port = self.rtp.getsockname()[1]
        self._sockets += [self.rtp, self.rtcp]
        self._listen(self.rtp, "rtp")
        self._listen(self.rtcp, "rtcp")

    def close(self):
        self.stopped = True
        for s in self._sockets:
            s.close()

    # --- SIP

    def _send(self, msg, to):
        self.sip.sendto(msg.encode(), to)

    def _on_sip(self, msg, source):
        if msg.is_request and msg.method in ("BYE", "OPTIONS", "CANCEL"):
            self._send(self._response(msg, 200, "OK"), source)
        elif msg.is_request and msg.method == "INVITE" and self.dialog is not None and \
                tag_of(msg.get("to", "")):
            # A re-INVITE from the far end: answered with the same stream.
            self.dialog["remote_cseq"] = int(msg.get("cseq").split()[0])
            self._apply_answer(msg.body)
            self._send(self._response(msg, 200, "OK", self.sdp(), to_tag=self.dialog["local_tag"]),
                       source)
        with self.lock:
            self.messages.append((msg, source))
            self.lock.notify_all()

    def _response(self, req, code, reason, body="", to_tag=None):
        headers = [(n, v) for n, v in req.headers if n in ("via", "from", "to", "call-id", "cseq")]
        if to_tag and not tag_of(req.get("to", "")):
            headers = [(n, v + ";tag=" + to_tag if n == "to" else v) for n, v in headers]
        headers.append(("contact", "<sip:%s@%s:%d>" % (self.user, self.host, self.sip_port)))
        if body:
            headers.append(("content-type", "application/sdp"))
        return Message("SIP/2.0 %d %s" % (code, reason), headers, body)

    def wait_message(self, test, timeout=10.0, start=0):
        """The first SIP message from index `start` on for which test(msg)
        holds, with its index; None after `timeout` seconds."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                for i in range(start, len(self.messages)):
                    if test(self.messages[i][0]):
                        return self.messages[i][0], i
                left = end - time.monotonic()
                if left <= 0:
                    return None, len(self.messages)
                self.lock.wait(left)

    def sdp(self, direction=None, port=None, payload_types=(PT_PCMU,)):
        self.direction = direction or self.direction
        return make_sdp(self.host, port or self.rtp_port, self.direction, payload_types,
                        session=int(time.time()), crypto=self.crypto)

    def _apply_answer(self, body):
        if not body:
            return
        self.answer_body = body
        host, port, direction, _ = parse_sdp(body)
        if host and port:
            self.remote_media = (host, port)
        self.remote_direction = direction

    def _request(self, method, body=""):
        d = self.dialog
        d["cseq"] += 1 if method != "ACK" else 0
        headers = [
            ("via", "SIP/2.0/UDP %s:%d;branch=z9hG4bK%s;rport" % (self.host, self.sip_port,
                                                                   _token())),
            ("max-forwards", "70"),
            ("from", "<%s>;tag=%s" % (d["local_uri"], d["local_tag"])),
            ("to", "<%s>" % d["remote_uri"] + (";tag=%s" % d["remote_tag"] if d["remote_tag"]
                                               else "")),
            ("call-id", d["call_id"]),
            ("cseq", "%d %s" % (d["cseq"], method)),
            ("contact", "<sip:%s@%s:%d>" % (self.user, self.host, self.sip_port)),
        ]
        if body:
            headers.append(("content-type", "application/sdp"))
        return Message("%s %s SIP/2.0" % (method, d["target"]), headers, body)

    def _transaction(self, req, timeout=10.0):
        """Sends `req`, retransmitting on UDP's timer until a response; the
        final response (acknowledged if it answers an INVITE)."""
        start = len(self.messages)
        cseq = req.get("cseq")
        interval = 0.5
        end = time.monotonic() + timeout
        self._send(req, self.dialog["next_hop"])
        sent_at = time.monotonic()
        provisional = False
        while time.monotonic() < end:
            msg, i = self.wait_message(
                lambda m: not m.is_request and m.get("cseq") == cseq and m.code >= 100,
                timeout=0.1, start=start)
            if msg is not None:
                start = i + 1
                if msg.code < 200:
                    provisional = True
                    continue
                if req.method == "INVITE":
                    self._ack(msg)
                return msg
            if not provisional and time.monotonic() - sent_at > interval:
                self._send(req, self.dialog["next_hop"])
                sent_at = time.monotonic()
                interval = min(interval * 2, 4.0)
        return None

    def _ack(self, resp):
        d = self.dialog
        if resp.code < 300:
            d["remote_tag"] = tag_of(resp.get("to"))
            contact = resp.get("contact")
            if contact:
                d["target"] = uri_of(contact)
            self._apply_answer(resp.body)
        ack = self._request("ACK")
        ack.headers = [(n, v) for n, v in ack.headers if n != "cseq"] + [
            ("cseq", "%s ACK" % resp.get("cseq").split()[0])]
        if resp.code >= 300:
            # Of the same transaction: the INVITE's branch.
            ack.headers = [(n, v) for n, v in ack.headers if n != "via"]
            ack.headers.insert(0, ("via", d["invite_via"]))
        self._send(ack, d["next_hop"])

    def call(self, uri, direction="sendrecv", timeout=20.0):
        """Calls `uri` with an offer of PCMU; the final response."""
        self.dialog = {
            "call_id": _token() + "@" + self.host,
            "local_uri": "sip:%s@%s:%d" % (self.user, self.host, self.sip_port),
            "local_tag": _token()[:8],
            "remote_uri": uri,
            "remote_tag": None,
            "target": uri,
            "next_hop": address_of(uri),
            "cseq": 0,
        }
        invite = self._request("INVITE", self.sdp(direction))
        self.dialog["invite_via"] = invite.get("via")
        return self._transaction(invite, timeout)

    def answer(self, timeout=20.0, ring=0.0):
        """Waits for an INVITE, rings for `ring` seconds and answers it."""
        req, _ = self.wait_message(lambda m: m.is_request and m.method == "INVITE", timeout)
        if req is None:
            return None
        source = address_of(uri_of(req.get("contact")))
        self.dialog = {
            "call_id": req.get("call-id"),
            "local_uri": uri_of(req.get("to")),
            "local_tag": _token()[:8],
            "remote_uri": uri_of(req.get("from")),
            "remote_tag": tag_of(req.get("from")),
            "target": uri_of(req.get("contact")),
            "next_hop": source,
            "cseq": 100,
        }
        via_host = address_of("sip:" + req.get("via").split()[1].split(";")[0])
        self._apply_answer(req.body)
        self._send(self._response(req, 180, "Ringing", to_tag=self.dialog["local_tag"]), via_host)
        time.sleep(ring)
        ok = self._response(req, 200, "OK", self.sdp(), to_tag=self.dialog["local_tag"])
        start = len(self.messages)
        for _ in range(8):
            self._send(ok, via_host)
            ack, _ = self.wait_message(lambda m: m.is_request and m.method == "ACK", 0.5, start)
            if ack is not None:
                break
        return req

    def reinvite(self, direction=None, port=None):
        """Offers the stream again (on `port`, in `direction`); the final response."""
        return self._transaction(self._request("INVITE", self.sdp(direction, port)))

    def hang_up(self):
        if self.dialog is not None:
            self._transaction(self._request("BYE"), timeout=5.0)
            self.dialog = None

    def hung_up_on(self, timeout=0.0):
        """Whether the far end has sent BYE."""
        msg, _ = self.wait_message(lambda m: m.is_request and m.method == "BYE", timeout)
        return msg is not None

    # --- RTP

    def frames(self, samples, suppress=False, comfort_noise=False):
        """20 ms packets of `samples` as (payload type, payload, marker), or
        None where nothing is sent: with `suppress`, silent frames are not
        sent; with `comfort_noise`, a silent stretch sends one comfort noise
        packet (payload type 13) at its start and then every 200 ms."""
        out = []
        quiet_for = None
        for i in range(0, len(samples), FRAME):
            chunk = samples[i:i + FRAME]
            chunk += [0] * (FRAME - len(chunk))
            silent = max(abs(s) for s in chunk) < 64
            if silent and (suppress or comfort_noise):
                quiet_for = 0 if quiet_for is None else quiet_for + 1
                if comfort_noise and quiet_for % 10 == 0:
                    out.append((PT_CN, bytes([40]), False))  # a noise level of -40 dBov
                else:
                    out.append(None)
                continue
            marker = quiet_for is not None
            quiet_for = None
            out.append((PT_PCMU, bytes(mulaw_encode(s) for s in chunk), marker))
        return out

    def play(self, frames, to=None, sock=None, on_frame=None):
        """Sends `frames` paced at 20 ms each, to the far end's media address
        unless `to` is given, from the RTP socket unless `sock` is; the
        timestamp advances by a frame whether or not a packet is sent.
        on_frame(index) runs before each frame (to jump timestamps, for one)."""
        start = time.monotonic()
        for n, f in enumerate(frames):
            if on_frame is not None:
                on_frame(n)
            delay = start + n * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if f is not None and (to or self.remote_media):
                pt, payload, marker = f
                header = struct.pack("!BBHII", 0x80, pt | (0x80 if marker else 0),
                                     self.seq & 0xFFFF, self.ts & 0xFFFFFFFF, self.ssrc)
                packet = header + payload
                if self.srtp_out is not None:
                    packet = self.srtp_out.protect(packet)
                (sock or self.rtp).sendto(packet, to or self.remote_media)
                self.seq += 1
            self.ts += FRAME

    def received(self, since=0.0, until=None):
        """RTP packets received since monotonic time `since` (until `until`)."""
        with self.lock:
            return [p for p in self.packets if p.when >= since and p.version == 2 and
                    hasattr(p, "pt") and (until is None or p.when < until)]

    def reports(self, since=0.0):
        """RTCP sender and receiver reports received since `since`."""
        with self.lock:
            return [p for p in self.rtcp_packets
                    if p.when >= since and len(p.data) >= 8 and p.data[1] in (200, 201)]

    def recording(self, path, since=0.0):
        """What arrived since `since`, placed by timestamp (each SSRC after the
        one before), as a WAV file."""
        packets = [p for p in self.received(since) if p.pt in (0, 8)]
        samples = []
        base = None
        ssrc = None
        offset = 0
        for p in packets:
            if p.ssrc != ssrc:
                ssrc = p.ssrc
                offset = len(samples)
                base = p.ts
            at = offset + ((p.ts - base) & 0xFFFFFFFF)
            if at > len(samples) + 8000 * 60:
                continue
            if at + len(p.payload) > len(samples):
                samples += [0] * (at + len(p.payload) - len(samples))
            samples[at:at + len(p.payload)] = [_DECODE[b] for b in p.payload]
        write_wav(path, samples)
        return len(samples)


def tty_tones(text, path_prefix):
    """`text` as a TTY's tones (minimodem's Baudot at 45.45 baud), samples."""
    import subprocess
    wav = path_prefix + ".fsk.wav"
    subprocess.run(["minimodem", "--tx", "--baudot", "--stopbits", "1.5", "-M", "1400", "-S",
                    "1800", "-R", "8000", "-f", wav, "45.45"], input=text.encode(), check=True)
    return read_wav(wav)


def tty_read(path):
    """What minimodem reads from a WAV file."""
    import subprocess
    out = subprocess.run(["minimodem", "--rx", "--baudot", "--stopbits", "1.5", "-M", "1400",
                          "-S", "1800", "-q", "-f", path, "45.45"], capture_output=True)
    return out.stdout.decode(errors="replace").replace("\r", "").replace("\n", " ").strip()


def free_port(host="127.0.0.1"):
    """A UDP port below the kernel's ephemeral ones (where media sockets land)
    and below the blocks the shell tests lock for themselves (10000 up), free
    now."""
    for _ in range(200):
        port = random.randrange(2000, 10000, 2)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise OSError("no free port")

