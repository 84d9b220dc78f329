"""Writes pcapng files for the tests: the records of a classic savefile in
the block kinds, byte orders and time stamp resolutions the companion reads.

A packet is (seconds, microseconds, linktype, data); each distinct link type
gets an interface of its own in every section."""
import struct

SECTION, INTERFACE, OBSOLETE, SIMPLE, NAMES, ENHANCED = 0x0A0D0D0A, 1, 2, 3, 4, 6


def block(order, kind, body):
    body += b"\0" * (-len(body) % 4)
    total = len(body) + 12
    return struct.pack(order + "II", kind, total) + body + struct.pack(order + "I", total)


def section(order):
    return block(order, SECTION, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))


def interface(order, linktype, tsresol=None):
    options = b""
    if tsresol is not None:
        options = struct.pack(order + "HHB3xHH", 9, 1, tsresol, 0, 0)
    return block(order, INTERFACE, struct.pack(order + "HHI", linktype, 0, 262144) + options)


def packet(order, kind, iface, units, data):
    if kind == ENHANCED:
        head = struct.pack(order + "III", iface, units >> 32, units & 0xFFFFFFFF)
    else:
        head = struct.pack(order + "HHII", iface, 0, units >> 32, units & 0xFFFFFFFF)
    return block(order, kind, head + struct.pack(order + "II", len(data), len(data)) + data)


def write(packets, sections=1, big=False, nanos=False, kinds=(ENHANCED,)):
    """packets split over sections of alternating byte order (the first big-
    or little-endian as big says); nanosecond or default (microsecond)
    resolution; packet block kinds taken in turn from kinds; a name
    resolution block, which readers skip, in every section."""
    out = b""
    per = -(-len(packets) // sections) if packets else 0
    for s in range(sections):
        order = ">" if big == (s % 2 == 0) else "<"
        part = packets[s * per:(s + 1) * per]
        linktypes = sorted({p[2] for p in part})
        out += section(order)
        out += b"".join(interface(order, lt, 9 if nanos else None) for lt in linktypes)
        out += block(order, NAMES, b"\0" * 4)
        for i, (sec, usec, linktype, data) in enumerate(part):
            units = (sec * 1000000 + usec) * (1000 if nanos else 1)
            out += packet(order, kinds[i % len(kinds)], linktypes.index(linktype), units, data)
    return out
