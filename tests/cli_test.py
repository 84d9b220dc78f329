#!/usr/bin/env python3
"""Command-line behaviour of the real binary: python3 cli_test.py BINARY [EMULATOR].

Every run happens in a fresh working directory and names its files relative
to it, so the same tests drive the Windows binary under an emulator.
"""
import gzip
import json
import os
import shutil
import struct
import subprocess
import time
import sys
import tempfile
import unittest
import zlib

import pcapngwrite

BINARY = None
EMULATOR = []

OUT_HEADER = bytes.fromhex("d4c3b2a1 02000400 00000000 00000000 00000400 65000000")
JSON_KEYS = {"bytes", "capture_error", "emitted_bytes", "gaps", "last_game_traffic", "logins",
             "npcap_loaded", "npcap_version", "packets", "recent_errors", "started"}
SERVER = bytes([203, 0, 113, 9])
PLAYER = bytes([192, 168, 1, 5])
CLIENT = bytes([10, 0, 0, 2])


def pcap(records, linktype=1, big=False, nanos=False, snaplen=65535):
    """A savefile; records are (seconds, fraction, data) or (seconds, fraction, data, origlen)."""
    e = ">" if big else "<"
    out = struct.pack(e + "IHHiIII", 0xA1B23C4D if nanos else 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype)
    for r in records:
        sec, frac, data = r[:3]
        orig = r[3] if len(r) > 3 else len(data)
        out += struct.pack(e + "IIII", sec, frac, len(data), orig) + data
    return out


def tcp_packet(from_server, seq, flags, payload, sport=50000, dport=48001):
    """An IPv4/TCP packet of the game connection 192.168.1.5:50000 <-> 203.0.113.9:48001."""
    src, dst = (SERVER, PLAYER) if from_server else (PLAYER, SERVER)
    if from_server:
        sport, dport = dport, sport
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 40 + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, 0, 0x50, flags, 65535, 0, 0)
    return ip + tcp + payload


def ether(packet):
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + packet


def game_records(count, size, start=1700000000):
    """Server data of one connection, one record per 10 ms, microsecond fractions."""
    recs = []
    for i in range(count):
        payload = bytes((i * 7 + j * 13) & 0xFF for j in range(size))
        t = i * 10000
        recs.append((start + t // 1000000, t % 1000000, ether(tcp_packet(True, 1 + i * size, 0x18, payload))))
    return recs


def out_records(data):
    """(seconds, microseconds, packet) of an output file after its header."""
    assert data[:24] == OUT_HEADER, data[:24].hex()
    i, recs = 24, []
    while i < len(data):
        sec, usec, cap, orig = struct.unpack_from("<IIII", data, i)
        assert cap == orig and i + 16 + cap <= len(data), "broken record"
        recs.append((sec, usec, data[i + 16:i + 16 + cap]))
        i += 16 + cap
    return recs


class Case(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_bin(self, *args, stdin=b""):
        return subprocess.run(EMULATOR + [BINARY, *args], input=stdin, capture_output=True,
                              cwd=self.dir, timeout=120)

    def assertStartsLiveRun(self, *args, data=None, until="Varnhold Companion 0.1.0 on"):
        """The arguments start a headless live run in a private data directory
        (and private home and configuration directories); it is killed once
        until is in its log, which is returned."""
        data = self.path(data or "data-" + str(len(os.listdir(self.dir))))
        env = dict(os.environ)
        for var in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME"):
            env[var] = os.path.join(data + "-env", var.lower())
            os.makedirs(env[var], mode=0o700)
        proc = subprocess.Popen(EMULATOR + [BINARY, "--headless", "--data", data, *args], cwd=self.dir,
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 60
            banner = ""
            while time.time() < deadline and until not in banner:
                time.sleep(0.05)
                try:
                    with open(os.path.join(data, "companion.log"), encoding="utf-8") as f:
                        banner = f.read()
                except FileNotFoundError:
                    pass
            self.assertIn(until, banner)
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            out, _ = proc.communicate(timeout=30)
        self.assertEqual(out, b"")
        return banner

    def offline(self, data, *extra, name="in.pcap"):
        self.write(name, data)
        return self.run_bin("--pcap", name, "--out-pcap", "out.pcap", *extra)

    def assertCounters(self, stdout):
        """The JSON: exactly its keys, sorted, indented by two, one line break at the end."""
        counters = json.loads(stdout)
        self.assertEqual(set(counters), JSON_KEYS)
        canonical = json.dumps(counters, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
        self.assertEqual(stdout.decode("utf-8"), canonical)
        self.assertEqual((counters["npcap_loaded"], counters["npcap_version"], counters["capture_error"]),
                         (False, "", ""))
        return counters


class Version(Case):
    def test_version_wins_over_everything(self):
        for args in (["--version"], ["-version"], ["--version=true"],
                     ["--version", "--out-pcap", "x.pcap"], ["--pcap", "in.pcap", "-version", "--headless"],
                     ["--out-pcap=x.pcap", "--version", "stop", "--bogus"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"0.1.0\n", b""))
                self.assertEqual(os.listdir(self.dir), [])


class Flags(Case):
    def test_help_prints_the_usage_listing(self):
        for flag in ("-h", "--h", "-help", "--help"):
            with self.subTest(flag=flag):
                r = self.run_bin(flag)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, b"")
                for name in (b"--server", b"--data", b"--pcap", b"--out-pcap", b"--realtime",
                             b"--headless", b"--handoff", b"--autostart", b"--version"):
                    self.assertIn(name, r.stdout)
                self.assertIn(b"varnhold base URL", r.stdout)
                self.assertIn(b'(default "https://', r.stdout)

    def test_bad_flags_print_an_error_and_the_usage_with_status_2(self):
        cases = [
            (["--bogus"], b"--bogus"),
            (["-bogus=1", "--version"], b"-bogus"),
            (["--realtime=yes"], b"realtime"),
            (["--version=1"], b"version"),
            (["--out-pcap"], b"out-pcap"),
            (["---pcap", "x"], b"---pcap"),
            (["--=x"], b"--=x"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                first, _, rest = r.stderr.partition(b"\n")
                self.assertIn(named, first)
                self.assertIn(b"--out-pcap", rest)
                self.assertIn(b"offline: write the scrubbed result to this pcap, no upload", rest)

    def test_flag_forms_give_the_same_offline_run(self):
        data = pcap(game_records(3, 100))
        self.write("in.pcap", data)
        forms = [
            ["--pcap", "in.pcap", "--out-pcap", "out.pcap"],
            ["-pcap", "in.pcap", "-out-pcap", "out.pcap"],
            ["--pcap=in.pcap", "-out-pcap=out.pcap"],
            ["--realtime", "--pcap", "in.pcap", "--out-pcap", "out.pcap"],
            ["--realtime=false", "--headless=true", "--pcap", "in.pcap", "--out-pcap", "out.pcap"],
            ["--pcap", "in.pcap", "--out-pcap", "out.pcap", "rest", "--bogus"],
            ["--pcap", "in.pcap", "--out-pcap", "out.pcap", "-", "--bogus"],
            ["--pcap", "in.pcap", "--out-pcap", "out.pcap", "--", "--bogus"],
            ["--server", "https://elsewhere.example", "--data", "d", "--handoff", "h", "--autostart",
             "--pcap", "in.pcap", "--out-pcap", "out.pcap"],
        ]
        outputs = set()
        for args in forms:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.assertCounters(r.stdout)["emitted_bytes"], 300)
                outputs.add(self.read("out.pcap"))
        self.assertEqual(len(outputs), 1)

    def test_standard_input_and_realtime(self):
        data = pcap(game_records(3, 100))
        self.write("in.pcap", data)
        self.assertEqual(self.run_bin("--pcap", "in.pcap", "--out-pcap", "file.pcap").returncode, 0)
        for extra in ([], ["--realtime"]):
            with self.subTest(extra=extra):
                r = self.run_bin(*extra, "--pcap", "-", "--out-pcap", "stdin.pcap", stdin=data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("stdin.pcap"), self.read("file.pcap"))

    def test_a_lone_dash_value_and_a_stop_before_the_output_flag(self):
        # "--pcap -" takes the dash as its value; parsing stops at "x", so
        # --out-pcap is never seen and the live run starts instead.
        self.assertStartsLiveRun("--pcap", "-", "x", "--out-pcap", "out.pcap")
        self.assertFalse(os.path.exists(self.path("out.pcap")))


class LiveRun(Case):
    def test_everything_but_version_and_output_starts_it(self):
        for args in ([], ["--pcap", "in.pcap"], ["--out-pcap="], ["--version=false"]):
            with self.subTest(args=args):
                self.assertStartsLiveRun(*args)

    def test_pcapng_input(self):
        self.write("in.pcapng", pcapngwrite.write([(s, f, 1, d) for s, f, d in game_records(3, 100)]))
        log = self.assertStartsLiveRun("--pcap", "in.pcapng", until="pcap input ended")
        self.assertNotIn("pcap input:", log)  # read to its end without an error

    def test_non_ascii_paths(self):
        self.write("aufnahme-\u00e4\u2192.pcap", pcap(game_records(2, 10)))
        data = "J\u00fcrgen \u00dcbel/d\u00e4t\u00e4"
        log = self.assertStartsLiveRun("--pcap", "aufnahme-\u00e4\u2192.pcap", "--handoff", "\u00fcbergabe-\u00df.txt",
                                       data=data, until="pcap input ended")
        self.assertTrue(os.path.isfile(self.path(os.path.join(data, "companion.log"))))
        self.assertIn(", data " + self.path(data) + "\n", log)
        self.assertNotIn("pcap:", log)
        self.assertNotIn("pcap input:", log)
        with open(self.path("\u00fcbergabe-\u00df.txt"), "rb") as f:
            self.assertEqual(f.read(), b"0.1.0")


class Offline(Case):
    def test_output_without_input(self):
        r = self.run_bin("--out-pcap", "out.pcap")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", b"--out-pcap needs --pcap\n"))
        self.assertEqual(os.listdir(self.dir), [])

    def test_header_only_input(self):
        r = self.offline(pcap([]))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(self.read("out.pcap"), OUT_HEADER)
        c = self.assertCounters(r.stdout)
        self.assertEqual((c["packets"], c["bytes"], c["logins"], c["emitted_bytes"], c["gaps"], c["recent_errors"]),
                         ({}, {}, {}, 0, 0, None))
        self.assertEqual(c["last_game_traffic"], "0001-01-01T00:00:00Z")

    def test_inputs_that_are_not_readable_pcap_files(self):
        records = game_records(2, 50)
        whole = pcap(records)
        cases = [
            ("empty", b"", "end of file", 0),
            ("header cut short", whole[:20], "end of file", 0),
            ("pcapng cut short", pcapngwrite.write([(s, f, 1, d) for s, f, d in records])[:-10],
             "unexpected end of file", 1),
            ("pcapng of an unknown interface", pcapngwrite.write([]) +
             pcapngwrite.packet("<", pcapngwrite.ENHANCED, 0, 1, b"x"), "pcapng: packet of unknown interface 0", 0),
            ("major version", pcap([])[:4] + struct.pack("<HH", 1, 4) + pcap([])[8:], "Unknown major version 1", 0),
            ("minor version", pcap([])[:4] + struct.pack("<HH", 2, 2) + pcap([])[8:], "Unknown minor version 2", 0),
            ("record cut short", whole[:-10], "unexpected end of file", 1),
            ("record header cut short", whole + b"\x00" * 8, "unexpected end of file", 2),
            ("over the snap length", pcap(records, snaplen=60), "capture length exceeds snap length: 104 > 60", 0),
            ("over the original length", pcap(records[:1] + [records[1][:3] + (90,)]),
             "capture length exceeds original packet length: 104 > 90", 1),
            ("huge claimed record", pcap([]) + struct.pack("<IIII", 1, 0, 0xFFFFFFF0, 0xFFFFFFF0) + b"x" * 10,
             "capture length exceeds snap length: 4294967280 > 65535", 0),
            ("huge snap length, cut short", pcap([], snaplen=0xFFFFFFFF) +
             struct.pack("<IIII", 1, 0, 0xFFFFFFF0, 0xFFFFFFF0) + b"x" * 10, "unexpected end of file", 0),
            ("gzip cut short", gzip.compress(whole)[:-30], "unexpected end of file", None),
        ]
        for name, data, error, packets in cases:
            with self.subTest(name):
                r = self.offline(data)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, error.encode() + b"\n")
                c = self.assertCounters(r.stdout)
                # Every whole record before the failure was processed and written.
                out = out_records(self.read("out.pcap"))
                if packets is not None:
                    self.assertEqual(sum(c["packets"].values()), packets)
                    self.assertEqual(len(out), packets)

    def test_input_that_cannot_be_opened(self):
        r = self.run_bin("--pcap", "missing.pcap", "--out-pcap", "out.pcap")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"missing.pcap", r.stderr)
        self.assertEqual(self.read("out.pcap"), OUT_HEADER)

    def test_output_that_cannot_be_created(self):
        self.write("in.pcap", pcap([]))
        r = self.run_bin("--pcap", "in.pcap", "--out-pcap", os.path.join("no-dir", "out.pcap"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"out.pcap", r.stderr)

    def test_lost_output_is_a_failure(self):
        if EMULATOR or not os.path.exists("/dev/full"):
            self.skipTest("needs /dev/full")
        self.write("in.pcap", pcap(game_records(3, 100)))
        r = self.run_bin("--pcap", "in.pcap", "--out-pcap", "/dev/full")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.assertCounters(r.stdout)["emitted_bytes"], 300)
        self.assertTrue(r.stderr.startswith(b"write /dev/full: "), r.stderr)

    def test_every_input_format_gives_the_same_output(self):
        # Nanosecond stamps whose sub-microsecond digits the output drops.
        recs = game_records(40, 500)
        nano = [(s, f * 1000 + 999, d) for s, f, d in recs]
        plain = pcap(recs)
        self.assertEqual(self.offline(plain).returncode, 0)
        want = self.read("out.pcap")
        self.assertEqual(len(out_records(want)), 40)
        inputs = {
            "big-endian": pcap(recs, big=True),
            "nanoseconds": pcap(nano, nanos=True),
            "big-endian nanoseconds": pcap(nano, big=True, nanos=True),
            "gzip": gzip.compress(plain),
            "gzip of nanoseconds": gzip.compress(pcap(nano, nanos=True)),
        }
        # pcapng: every record on an interface of its own link type, some
        # frames Ethernet and some raw IPv4, which yields the same packets.
        packets = [(s, f, 1, d) if i % 3 else (s, f, 101, d[14:]) for i, (s, f, d) in enumerate(recs)]
        ng = pcapngwrite.write(packets, sections=3, big=True, kinds=(pcapngwrite.ENHANCED, pcapngwrite.OBSOLETE))
        inputs.update({
            "pcapng": pcapngwrite.write([(s, f, 1, d) for s, f, d in recs]),
            "pcapng of two link types, several sections and both byte orders": ng,
            "pcapng in nanoseconds": pcapngwrite.write([(s, f, 1, d) for s, f, d in recs], nanos=True),
            "gzip of pcapng": gzip.compress(ng),
        })
        for name, data in inputs.items():
            with self.subTest(name):
                r = self.offline(data)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read("out.pcap"), want)

    def test_scrubbed_output_of_a_game_capture(self):
        # A few megabytes in Linux cooked framing: several blocks, link type 101.
        recs = [(s, f, b"\x00\x00\x00\x01\x00\x06" + b"\x00" * 8 + b"\x08\x00" + d[14:])
                for s, f, d in game_records(300, 12000)]
        r = self.offline(pcap(recs, linktype=113))
        self.assertEqual(r.returncode, 0, r.stderr)
        c = self.assertCounters(r.stdout)
        self.assertEqual(c["packets"], {"48001 S\u2192C": 300})
        self.assertEqual(c["bytes"], {"48001 S\u2192C": 300 * 12000})
        self.assertEqual(c["emitted_bytes"], 300 * 12000)
        self.assertIn("48001 S\u2192C".encode(), r.stdout)  # the arrow unescaped
        out = out_records(self.read("out.pcap"))
        self.assertEqual(len(out), 300)
        for i, ((sec, usec, packet), (isec, ifrac, frame)) in enumerate(zip(out, recs)):
            self.assertEqual((sec, usec), (isec, ifrac))
            want = bytearray(tcp_packet(True, 1 + i * 12000, 0x18, frame[16 + 40:]))
            want[6:8] = b"\x00\x00"
            want[12:20] = SERVER + CLIENT
            s = sum(struct.unpack(">10H", bytes(want[:20])))
            while s > 0xFFFF:
                s = (s >> 16) + (s & 0xFFFF)
            want[10:12] = struct.pack(">H", ~s & 0xFFFF)
            self.assertEqual(packet, bytes(want), f"record {i}")

    def test_a_capture_that_tshark_wrote_as_pcapng(self):
        tshark = shutil.which("tshark")
        if not tshark:
            self.skipTest("tshark is not installed")
        self.write("in.pcap", pcap(game_records(40, 500)))
        self.assertEqual(self.run_bin("--pcap", "in.pcap", "--out-pcap", "want.pcap").returncode, 0)
        subprocess.run([tshark, "-r", self.path("in.pcap"), "-F", "pcapng", "-w", self.path("in.pcapng")],
                       check=True, capture_output=True, timeout=120)
        with open(self.path("in.pcapng"), "rb") as f:
            self.assertEqual(f.read(4), bytes.fromhex("0a0d0d0a"))
        r = self.run_bin("--pcap", "in.pcapng", "--out-pcap", "out.pcap")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("out.pcap"), self.read("want.pcap"))

    def test_the_input_is_never_the_output(self):
        data = pcap(game_records(3, 100))
        os.mkdir(self.path("sub"))
        cases = [
            ("the same name", ["--pcap", "in.pcap", "--out-pcap", "in.pcap"], None),
            ("another name for it", ["--pcap", "in.pcap", "--out-pcap", os.path.join("sub", "..", "in.pcap")], None),
            ("a hard link", ["--pcap", "in.pcap", "--out-pcap", "hard.pcap"], "hard"),
            ("a symbolic link", ["--pcap", "in.pcap", "--out-pcap", "soft.pcap"], "soft"),
            ("standard input", ["--pcap", "-", "--out-pcap", "in.pcap"], None),
        ]
        for name, args, link in cases:
            with self.subTest(name):
                if EMULATOR and name == "standard input":
                    continue  # Wine's standard input handles cannot be asked for their file's identity
                for f in ("hard.pcap", "soft.pcap"):
                    if os.path.lexists(self.path(f)):
                        os.remove(self.path(f))
                self.write("in.pcap", data)
                if link == "hard":
                    os.link(self.path("in.pcap"), self.path("hard.pcap"))
                elif link == "soft":
                    os.symlink("in.pcap", self.path("soft.pcap"))
                with open(self.path("in.pcap"), "rb") as stdin:
                    r = subprocess.run(EMULATOR + [BINARY, *args], stdin=stdin, capture_output=True,
                                       cwd=self.dir, timeout=120)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.startswith(b"refusing to overwrite the input: "), r.stderr)
                self.assertEqual(self.read("in.pcap"), data)

    def test_progress_line_on_a_terminal(self):
        if EMULATOR:
            self.skipTest("the Windows build has no terminal under the emulator")
        import pty
        self.write("in.pcap", pcap(game_records(300, 1000)))
        want = self.run_bin("--pcap", "in.pcap", "--out-pcap", "plain.pcap")
        self.assertEqual(want.stderr, b"")  # not a terminal: no progress line
        master, slave = pty.openpty()
        with open(self.path("in.pcap"), "rb") as stdin:
            r = subprocess.run([BINARY, "--pcap", "in.pcap", "--out-pcap", "out.pcap"], cwd=self.dir,
                               stdout=subprocess.PIPE, stderr=slave, timeout=120)
        os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout).keys(), json.loads(want.stdout).keys())
        self.assertEqual(self.read("out.pcap"), self.read("plain.pcap"))
        size = len(self.read("in.pcap")) / 1e6
        self.assertRegex(shown, rb"^\rread [0-9.]+ of %.1f MB \(\d+%%\)" % size)
        self.assertIn(b"read %.1f of %.1f MB (100%%)" % (size, size), shown)
        # Cleared at the end: blanks over the line, the cursor back at its start.
        self.assertRegex(shown, rb"\r +\r$")

    def test_non_ascii_file_names(self):
        self.write("eingabe-\u00e4\u2192.pcap", pcap(game_records(2, 10)))
        r = self.run_bin("--pcap", "eingabe-\u00e4\u2192.pcap", "--out-pcap", "ausgabe-\u00fc.pcap")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(out_records(self.read("ausgabe-\u00fc.pcap"))), 2)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv[1])
    EMULATOR = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
