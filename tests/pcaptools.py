"""Readers for the formats the companion writes, shared by the Python tests:
spool files, record blocks and the synthetic packets inside them."""
import json
import os
import re
import subprocess
import struct
import time
import zlib

SPOOL_HEADER = struct.Struct("<QI")


def spool_records(path):
    """(seq, block) of the whole records of one spool file, and the offset
    where whole records end."""
    with open(path, "rb") as f:
        data = f.read()
    out, off = [], 0
    while off + 12 <= len(data):
        seq, n = SPOOL_HEADER.unpack_from(data, off)
        if n == 0 or off + 12 + n > len(data):
            break
        out.append((seq, data[off + 12:off + 12 + n]))
        off += 12 + n
    return out, off, len(data)


def spool_files(spool_dir):
    if not os.path.isdir(spool_dir):
        return []
    return sorted(os.path.join(spool_dir, n) for n in os.listdir(spool_dir) if n.endswith(".spl"))


def block_records(block):
    """The pcap records of one block: (seconds, micros, packet). Raises if the
    block is not one zlib stream of whole records."""
    d = zlib.decompressobj()
    raw = d.decompress(block) + d.flush()
    if not d.eof or d.unused_data:
        raise ValueError("block is not exactly one zlib stream")
    out, off = [], 0
    while off < len(raw):
        if off + 16 > len(raw):
            raise ValueError("record header cut")
        sec, usec, caplen, origlen = struct.unpack_from("<IIII", raw, off)
        if caplen != origlen or off + 16 + caplen > len(raw):
            raise ValueError("record cut")
        out.append((sec, usec, raw[off + 16:off + 16 + caplen]))
        off += 16 + caplen
    return out


def pcap_records(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\xd4\xc3\xb2\xa1", "not a little-endian microsecond pcap"
    linktype = struct.unpack_from("<I", data, 20)[0]
    out, off = [], 24
    while off + 16 <= len(data):
        sec, usec, caplen, _ = struct.unpack_from("<IIII", data, off)
        out.append((sec, usec, data[off + 16:off + 16 + caplen]))
        off += 16 + caplen
    return linktype, out


def streams(packets):
    """Payload bytes per (src, sport, dst, dport) in emission order, with the
    sequence number each stream's first byte had."""
    out = {}
    for p in packets:
        ihl = (p[0] & 15) * 4
        doff = (p[ihl + 12] >> 4) * 4
        key = (p[12:16], struct.unpack_from(">H", p, ihl)[0], p[16:20],
               struct.unpack_from(">H", p, ihl + 2)[0])
        payload = p[ihl + doff:]
        if payload:
            out.setdefault(key, bytearray()).extend(payload)
    return out


def capture(gencapture, dirname, size_mb, seed):
    """A generated capture in dirname, made once per size and seed."""
    path = os.path.join(dirname, f"capture-{size_mb}-{seed}.pcap")
    if not os.path.exists(path):
        subprocess.run([gencapture, "--size-mb", str(size_mb), "--seed", str(seed), "--out", path],
                       check=True, stderr=subprocess.DEVNULL)
    return path


def offline_streams(command, cap, out):
    """The streams of the offline run (command: the binary, behind its emulator) of cap."""
    subprocess.run(command + ["--pcap", cap, "--out-pcap", out], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return streams(p for _, _, p in pcap_records(out)[1])


def assert_prefix_streams(test, got, want, slack=None):
    """Every stream of got is the beginning of the same stream of want, at
    most slack bytes short of it (None: any length)."""
    for key, data in got.items():
        test.assertIn(key, want)
        test.assertEqual(bytes(data), bytes(want[key][:len(data)]), key)
        if slack is not None:
            test.assertLessEqual(len(want[key]) - len(data), slack, key)


def companion_state(data):
    """A data directory's state.json."""
    with open(os.path.join(data, "state.json")) as f:
        return json.load(f)


def spooled_blocks(spool_dir):
    """seq -> block of every whole record in a spool directory."""
    out = {}
    for f in spool_files(spool_dir):
        for seq, block in spool_records(f)[0]:
            out[seq] = block
    return out


def companion_log(data):
    """The text of a data directory's log; "" before there is one."""
    try:
        with open(os.path.join(data, "companion.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_log(data, pattern, count=1, timeout=60):
    """Waits until pattern (a regular expression) has matched count times
    in the log of data; returns the matches."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = re.findall(pattern, companion_log(data))
        if len(found) >= count:
            return found
        time.sleep(0.1)
    raise AssertionError(f"no {count} x {pattern!r} in the log:\n{companion_log(data)}")
