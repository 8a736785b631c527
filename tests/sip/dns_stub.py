"""A DNS server of the tests' own, on UDP: it answers A and SRV questions
from the records it is given and nothing else (an empty answer for another
type of a name it knows, NXDOMAIN for a name it does not).

    dns_stub.py ADDRESS RECORD...

RECORD is A:NAME=IPV4 or SRV:NAME=PRIORITY,WEIGHT,PORT,TARGET. It prints
"listening" once its socket is bound, and serves until it is killed.
"""

import socket
import struct
import sys

TYPE_A = 1
TYPE_SRV = 33


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_question(packet):
    """(name, type, the question's bytes) of the first question."""
    labels = []
    at = 12
    while packet[at] != 0:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode().lower())
        at += 1 + n
    end = at + 5
    qtype = struct.unpack("!H", packet[at + 1:at + 3])[0]
    return ".".join(labels), qtype, packet[12:end]


def main():
    records = {}
    for r in sys.argv[2:]:
        kind, _, rest = r.partition(":")
        name, _, value = rest.partition("=")
        if kind == "A":
            rdata = socket.inet_aton(value)
            rtype = TYPE_A
        else:
            pri, weight, port, target = value.split(",")
            rdata = struct.pack("!HHH", int(pri), int(weight), int(port)) + encode_name(target)
            rtype = TYPE_SRV
        records.setdefault(name.lower(), []).append((rtype, rdata))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], 53))
    print("listening", flush=True)
    while True:
        packet, source = sock.recvfrom(4096)
        if len(packet) < 17:
            continue
        try:
            name, qtype, question = read_question(packet)
        except (IndexError, UnicodeDecodeError, struct.error):
            continue
        known = records.get(name)
        answers = [(t, d) for t, d in (known or []) if t == qtype]
        flags = 0x8180 | (0 if known is not None else 3)  # a response, recursion; NXDOMAIN
        reply = packet[:2] + struct.pack("!HHHHH", flags, 1, len(answers), 0, 0) + question
        for t, d in answers:
            reply += struct.pack("!HHHIH", 0xC00C, t, 1, 60, len(d)) + d
        sock.sendto(reply, source)


if __name__ == "__main__":
    main()
