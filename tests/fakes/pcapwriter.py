"""Writes a TCP conversation (the bytes each side sent, in order) as a pcap
file of raw IPv4 packets, with a proper handshake, sequence and
acknowledgement numbers and checksums, so that tshark can dissect it."""

import struct

LINKTYPE_RAW = 101
MAX_SEGMENT = 1460


def _checksum(data):
    if len(data) % 2:
        data += b"\x00"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def _ip(a):
    return bytes(int(x) for x in a.split("."))


class Conversation:
    def __init__(self, client=("10.0.0.1", 50000), server=("10.0.0.2", 1433)):
        self.ends = {"c": client, "s": server}
        self.seq = {"c": 1000, "s": 50000}
        self.packets = []
        self.ip_id = 1
        self.t = 1700000000.0
        self._segment("c", b"", 0x02)           # SYN
        self.seq["c"] += 1
        self._segment("s", b"", 0x12)           # SYN-ACK
        self.seq["s"] += 1
        self._segment("c", b"", 0x10)           # ACK

    def _segment(self, side, payload, flags):
        other = "s" if side == "c" else "c"
        src, sport = self.ends[side]
        dst, dport = self.ends[other]
        ack = self.seq[other] if flags & 0x10 else 0
        tcp = struct.pack("!HHIIBBHHH", sport, dport, self.seq[side], ack, 5 << 4, flags, 65535, 0, 0)
        pseudo = _ip(src) + _ip(dst) + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        csum = _checksum(pseudo + tcp + payload)
        tcp = tcp[:16] + struct.pack("!H", csum) + tcp[18:]
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, self.ip_id, 0x4000, 64, 6, 0, _ip(src), _ip(dst))
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.ip_id += 1
        self.t += 0.0001
        self.packets.append((self.t, ip + tcp + payload))

    def send(self, side, data):
        for off in range(0, len(data), MAX_SEGMENT):
            part = data[off:off + MAX_SEGMENT]
            self._segment(side, part, 0x18)     # PSH-ACK
            self.seq[side] += len(part)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_RAW))
            for t, pkt in self.packets:
                sec = int(t)
                f.write(struct.pack("<IIII", sec, int((t - sec) * 1e6), len(pkt), len(pkt)))
                f.write(pkt)


def write_pcap(path, logs, server_port=1433):
    """logs: one list of ("c"|"s", bytes) in wire order per TCP connection;
    each connection gets its own client port."""
    packets = []
    for i, log in enumerate(logs):
        conv = Conversation(client=("10.0.0.1", 50000 + i), server=("10.0.0.2", server_port))
        conv.t += i
        for side, data in log:
            conv.send(side, data)
        packets += conv.packets
    out = Conversation()
    out.packets = sorted(packets, key=lambda p: p[0])
    out.write(path)
