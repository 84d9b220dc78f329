#!/usr/bin/env python3
"""The capture generator, and the offline run over what it writes:
python3 gencapture_test.py GENCAPTURE VARNHOLD_COMPANION."""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

GENCAPTURE = None
COMPANION = None
USER = b"Tess.Ironwood"
MD5 = b"0123456789ABCDEFfedcba9876543210"


def gen(path, *args):
    r = subprocess.run([GENCAPTURE, "--out", path, *args], capture_output=True, timeout=120)
    return r


def read(path):
    with open(path, "rb") as f:
        return f.read()


def records(path):
    """(linktype, [(micros, frame bytes)]) of a little-endian microsecond pcap."""
    data = read(path)
    magic, major, minor, _, _, snaplen, linktype = struct.unpack_from("<IHHiIII", data)
    assert (magic, major, minor, snaplen) == (0xA1B2C3D4, 2, 4, 262144)
    out, off = [], 24
    while off < len(data):
        sec, usec, incl, orig = struct.unpack_from("<IIII", data, off)
        assert incl == orig and usec < 1000000
        out.append((sec * 1000000 + usec, data[off + 16 : off + 16 + incl]))
        off += 16 + incl
    assert off == len(data)
    return linktype, out


def ip_of(linktype, frame):
    """The IPv4 packet in a frame, or None (ARP and the like)."""
    if linktype in (0, 108):
        fam = struct.unpack("<I" if linktype == 0 else ">I", frame[:4])[0]
        return frame[4:] if fam == 2 else None
    if linktype == 1:
        return frame[14:] if frame[12:14] == b"\x08\x00" else None
    if linktype == 113:
        return frame[16:] if frame[14:16] == b"\x08\x00" else None
    if linktype == 276:
        return frame[20:] if frame[0:2] == b"\x08\x00" else None
    return frame


def checksum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def summary(stderr):
    m = re.search(rb"(\d+) sessions, (\d+) gaps", stderr)
    return int(m[1]), int(m[2])


class Capture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_every_link_type_carries_valid_game_traffic(self):
        for lt in (0, 1, 101, 108, 113, 228, 276):
            with self.subTest(linktype=lt):
                p = self.path(f"{lt}.pcap")
                r = gen(p, "--size-mb", "1", "--linktype", str(lt), "--user", USER, "--md5", MD5)
                self.assertEqual(r.returncode, 0, r.stderr)
                linktype, recs = records(p)
                self.assertEqual(linktype, lt)
                login = {}  # client port -> client bytes to 47300, in capture order
                kinds, pauses = set(), 0
                for i, (t, frame) in enumerate(recs):
                    if i:
                        self.assertGreaterEqual(t, recs[i - 1][0])
                        pauses += t - recs[i - 1][0] > 250000
                    ip = ip_of(lt, frame)
                    if ip is None:
                        kinds.add("arp" if lt == 1 and frame[12:14] == b"\x08\x06" else "other")
                        continue
                    hl, total = (ip[0] & 15) * 4, struct.unpack("!H", ip[2:4])[0]
                    self.assertEqual(checksum(ip[:hl]), 0xFFFF)
                    l4 = ip[hl:total]
                    pseudo = ip[12:20] + struct.pack("!BBH", 0, ip[9], len(l4))
                    self.assertEqual(checksum(pseudo + l4), 0xFFFF)
                    sport, dport = struct.unpack("!HH", l4[:4])
                    if ip[9] == 17:
                        kinds.add("udp")
                        continue
                    kinds.add(dport if dport in (443, 47300, 48001) else sport)
                    payload = l4[(l4[12] >> 4) * 4 :]
                    if dport == 47300 and payload:
                        login.setdefault(sport, b"")
                        login[sport] += payload
                self.assertTrue({"udp", 443, 47300, 48001} <= kinds, kinds)
                self.assertEqual("arp" in kinds, lt == 1)
                self.assertNotIn("other", kinds)
                self.assertGreater(pauses, 0)
                self.assertTrue(login)
                for msg in login.values():
                    self.assertEqual(msg[:4], b"MSG0")
                    self.assertEqual(msg[16:48], USER.ljust(32, b"\0"))
                    self.assertEqual(msg[48:80], MD5)

    def test_same_arguments_same_bytes_and_about_the_size_asked(self):
        a, b, c = self.path("a"), self.path("b"), self.path("c")
        for p, seed in ((a, "7"), (b, "7"), (c, "8")):
            self.assertEqual(gen(p, "--size-mb", "2", "--seed", seed).returncode, 0)
        self.assertEqual(read(a), read(b))
        self.assertNotEqual(read(a), read(c))
        self.assertAlmostEqual(os.path.getsize(a), 2e6, delta=2e6 * 0.02)

    def test_bad_command_lines_exit_2(self):
        cases = [
            [],
            ["--size-mb", "1"],
            ["--out", self.path("x")],
            ["--out", self.path("x"), "--size-mb", "0"],
            ["--out", self.path("x"), "--size-mb", "1", "--linktype", "7"],
            ["--out", self.path("x"), "--size-mb", "1", "--md5", "0" * 31],
            ["--out", self.path("x"), "--size-mb", "1", "--md5", "g" * 32],
            ["--out", self.path("x"), "--size-mb", "1", "--user", "two words"],
            ["--out", self.path("x"), "--size-mb", "1", "--user", "u" * 33],
            ["--out", self.path("x"), "--size-mb", "1", "--colour", "red"],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = subprocess.run([GENCAPTURE, *args], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"usage: gencapture", r.stderr)
        self.assertFalse(os.path.exists(self.path("x")))


class OfflineRun(unittest.TestCase):
    """The offline run over a generated capture: every login recognised,
    every hole counted, no credential and no client address left."""

    def test_generated_capture_is_scrubbed(self):
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.pcap"), os.path.join(d, "out.pcap")
            g = gen(src, "--size-mb", "3", "--user", USER, "--md5", MD5)
            sessions, gaps = summary(g.stderr)
            r = subprocess.run([COMPANION, "--pcap", src, "--out-pcap", dst], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            counters = json.loads(r.stdout)
            self.assertEqual(counters["logins"], {"recognized": sessions})
            self.assertEqual(counters["gaps"], gaps)
            self.assertGreater(gaps, 0)

            out = read(dst)
            self.assertNotIn(USER, out)
            self.assertNotIn(MD5, out)
            linktype, recs = records(dst)
            self.assertEqual(linktype, 101)
            emitted = 0
            for _, ip in recs:
                self.assertIn(b"\x0a\x00\x00\x02", (ip[12:16], ip[16:20]))
                self.assertNotEqual(ip[12:14], b"\xc0\xa8")
                self.assertNotEqual(ip[16:18], b"\xc0\xa8")
                emitted += len(ip) - 40
            self.assertEqual(counters["emitted_bytes"], emitted)


if __name__ == "__main__":
    GENCAPTURE, COMPANION = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
