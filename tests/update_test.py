#!/usr/bin/env python3
"""The self-update of the real binary against the reference service, over
real sockets on 127.0.0.1, at the program's real intervals (the first check
30 s after the start, about 30 s of waiting for a silent new program):
python3 update_test.py BINARY GENCAPTURE SILENT [EMULATOR].

BINARY must be built with the test key (tests/fixtures/update-test-key.pub)
as its update key. The newer builds it updates to are copies of BINARY
whose version string is changed in place; SILENT is a program that starts
and never reports back. Under an emulator the runs go one after another
(one single-instance lock per Wine session); natively they run side by side.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcaptools  # noqa: E402
from service_test import Service, wait_until  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEY = os.path.join(ROOT, "tests", "fixtures", "update-test-key.pem")
BINARY = GENCAPTURE = SILENT = None
PROGRAM = None  # BINARY without its debugging information, which can pass the download limit
EMULATOR = []
OWN_VERSION = "0.1.0"
FIRST_CHECK = 30  # seconds from the start to the first check


def with_version(binary, version, out):
    """A copy of binary that reports version (as long as the own one)."""
    assert len(version) == len(OWN_VERSION)
    with open(binary, "rb") as f:
        data = f.read()
    pattern = re.compile(rb"(?<![0-9.])" + re.escape(OWN_VERSION.encode()) + rb"\x00")
    data, n = pattern.subn(version.encode() + b"\x00", data)
    assert n >= 1, "version string not found"
    with open(out, "wb") as f:
        f.write(data)
    os.chmod(out, 0o755)
    got = subprocess.run(EMULATOR + [out, "--version"], capture_output=True, text=True, timeout=120).stdout
    assert got.strip() == version, got
    return out


def without_game_traffic(cap, out):
    """cap without the game port's packets: recorded like the rest, but no
    game traffic that would hold the swap back for two minutes."""
    with open(cap, "rb") as f:
        data = f.read()
    kept, off = [data[:24]], 24
    while off + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, off + 8)[0]
        rec = data[off:off + 16 + caplen]
        off += 16 + caplen
        p = rec[16:]
        if len(p) >= 38 and p[12:14] == b"\x08\x00" and p[23] == 6:
            ihl = (p[14] & 15) * 4
            ports = struct.unpack_from(">HH", p, 14 + ihl)
            if 48001 in ports:
                continue
        kept.append(rec)
    with open(out, "wb") as f:
        f.write(b"".join(kept))
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pids_with(folder):
    """Processes whose command line names a file in folder (one of this test's
    own), in the Unix form or, for programs that Windows programs started
    under Wine, in the form of Wine's Z: drive."""
    markers = [(folder + os.sep).encode(), ("Z:" + folder.replace("/", "\\") + "\\").encode()]
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if any(m in cmdline for m in markers) and int(pid) != os.getpid() and b"update_test.py" not in cmdline:
            out.append(int(pid))
    return out


class Install:
    """A program folder holding P, a data directory and a private environment."""

    def __init__(self, root):
        self.root = root
        self.exe = os.path.join(root, "program", os.path.basename(BINARY))
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy2(PROGRAM, self.exe)
        self.data = os.path.join(root, "data")
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"),
                         ("XDG_DATA_HOME", "share"), ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.proc = None

    def start(self, server, *args):
        self.proc = subprocess.Popen(EMULATOR + [self.exe, "--data", self.data, "--server", server,
                                                 "--headless", *args],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        return self.proc

    def file(self, suffix=""):
        path = self.exe + suffix
        return sha256(path) if os.path.exists(path) else None

    def log(self):
        return pcaptools.companion_log(self.data)

    def wait_log(self, pattern, count=1, timeout=90):
        return pcaptools.wait_log(self.data, pattern, count, timeout)

    def state(self):
        return pcaptools.companion_state(self.data)

    def spooled(self):
        return pcaptools.spooled_blocks(os.path.join(self.data, "spool"))

    def stop_all(self):
        """Ends every process of this install, by id: the one the test
        started and those it started in turn."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        for pid in pids_with(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            self.proc.wait(timeout=30)


def side_by_side(*fns):
    """Runs fns at the same time natively, one after another under Wine."""
    if EMULATOR:
        for fn in fns:
            fn()
        return
    with concurrent.futures.ThreadPoolExecutor(len(fns)) as pool:
        for f in [pool.submit(fn) for fn in fns]:
            f.result()


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="companion-update-")
        self.installs, self.services = [], []

    def tearDown(self):
        for i in self.installs:
            i.stop_all()
        for s in self.services:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def install(self, name):
        i = Install(os.path.join(self.tmp, name))
        self.installs.append(i)
        return i

    def service(self, name):
        s = Service(os.path.join(self.tmp, name + "-svc"))
        self.services.append(s)
        s.control("config", {"approve_after": 1, "interval": 1})
        return s

    def build(self, version):
        name = os.path.basename(BINARY)
        os.makedirs(os.path.join(self.tmp, version), exist_ok=True)
        return with_version(PROGRAM, version, os.path.join(self.tmp, version, name))

    def publish(self, svc, version, program, fault="none"):
        return svc.control("release", {"version": version, "program": program, "key": KEY,
                                       "name": os.path.basename(BINARY), "fault": fault, "trickle": 0.02})

    def downloads(self, svc, url):
        path = url.split("127.0.0.1", 1)[1].split("/", 1)[1]
        return sum(1 for r in svc.control("requests") if r["path"] == "/" + path)

    def test_takes_over_and_goes_on_from_the_same_spool(self):
        svc = self.service("svc")
        new = self.build("0.1.1")
        # The program file arrives in pieces over several seconds.
        rel = self.publish(svc, "0.1.1", new, fault="slow")
        cap = without_game_traffic(pcaptools.capture(GENCAPTURE, self.tmp, 1, seed=5),
                                   os.path.join(self.tmp, "capture.pcap"))
        inst = self.install("a")
        old_sum = inst.file()
        old = inst.start(svc.url, "--pcap", cap)
        inst.wait_log(r"paired as device \d+")
        inst.wait_log("pcap input ended")
        inst.wait_log(r"update 0\.1\.1 downloaded", timeout=FIRST_CHECK + 60)
        inst.wait_log(r"update: 0\.1\.1 took over, exiting")
        self.assertEqual(old.wait(timeout=60), 0)
        # The new process announced itself, took the lock and deleted .old.
        inst.wait_log(r"Varnhold Companion 0\.1\.1 on ")
        self.assertEqual(inst.file(), rel["sha256"])
        wait_until(lambda: inst.file(".old") is None, what=".old deleted")
        self.assertIsNone(inst.file(".new"))
        self.assertNotEqual(inst.file(), old_sum)
        self.assertEqual([n for n in os.listdir(inst.env["XDG_RUNTIME_DIR"]) if "handoff" in n], [])

        # It records the capture again into the same spool and uploads every
        # block exactly as spooled.
        inst.wait_log("pcap input ended", count=2)
        time.sleep(1.5)  # the last cut
        epoch = inst.state()["epoch"]
        spooled = inst.spooled()
        wait_until(lambda: svc.seqs(epoch) == list(range(1, max(spooled) + 1)), what="every block")
        for seq, block in spooled.items():
            with open(os.path.join(self.tmp, "svc-svc", "epochs", epoch, f"{seq:020d}.blk"), "rb") as f:
                self.assertEqual(f.read(), block, seq)
        self.assertEqual(svc.counter("conflicts"), 0)
        self.assertEqual(len(re.findall(r"connected as device", inst.log())), 2)

    def test_silent_new_program_is_rolled_back_and_skipped(self):
        svc = self.service("svc")
        rel = self.publish(svc, "0.1.2", SILENT)
        inst = self.install("b")
        old_sum = inst.file()
        old = inst.start(svc.url)
        inst.wait_log(r"update 0\.1\.2 downloaded", timeout=FIRST_CHECK + 60)
        t0 = time.time()
        inst.wait_log("update 0.1.2 failed: new version did not report back \u2014 keeping 0.1.0", timeout=90)
        self.assertGreater(time.time() - t0, 25)
        self.assertIsNone(old.poll())  # the old program goes on
        self.assertEqual(inst.file(), old_sum)
        self.assertEqual(inst.file(".bad"), rel["sha256"])
        self.assertIsNone(inst.file(".old"))
        self.assertIsNone(inst.file(".new"))
        self.assertEqual(inst.state().get("skip_version"), "0.1.2")
        if not EMULATOR:  # the silent program was killed; only the old one is left
            self.assertEqual(pids_with(inst.root), [old.pid])

        # The next start does not download the failed version again; a
        # still newer one it does, and swaps it in.
        inst.stop_all()
        self.assertEqual(self.downloads(svc, rel["url"]), 1)
        checks = sum(1 for r in svc.control("requests") if r["path"].endswith("latest.json.sig"))
        inst.start(svc.url)
        wait_until(lambda: sum(1 for r in svc.control("requests") if r["path"].endswith("latest.json.sig"))
                   > checks, timeout=FIRST_CHECK + 60, what="the next check")
        time.sleep(2)
        self.assertEqual(self.downloads(svc, rel["url"]), 1)
        inst.stop_all()
        newer = self.publish(svc, "0.1.3", self.build("0.1.3"))
        inst.start(svc.url)
        inst.wait_log(r"update 0\.1\.3 downloaded", timeout=FIRST_CHECK + 60)
        inst.wait_log(r"Varnhold Companion 0\.1\.3 on ")
        self.assertEqual(inst.file(), newer["sha256"])
        self.assertEqual(inst.file(".bad"), rel["sha256"])

    def test_refused_updates_leave_the_program_alone(self):
        cases = [
            ("bad_signature", r"update check: latest\.json: signature invalid"),
            ("changed_byte", r"update check: latest\.json: signature invalid"),
            ("oversized", r"update check: latest\.json: signature invalid"),
            ("wrong_digest", r"update 0\.1\.1: checksum mismatch"),
            ("missing_program", r"update download: http://127\.0\.0\.1:\d+/downloads/companion/files/0\.1\.1/"
                                r"\S+: HTTP 404"),
        ]
        new = self.build("0.1.1")

        def run(fault, line):
            svc = self.service(fault)
            self.publish(svc, "0.1.1", new, fault)
            inst = self.install(fault)
            old_sum = inst.file()
            with open(inst.exe + ".new", "wb") as f:
                f.write(b"an earlier download")
            new_sum = inst.file(".new")
            inst.start(svc.url)
            inst.wait_log(line, timeout=FIRST_CHECK + 60)
            time.sleep(1)
            self.assertEqual(inst.file(), old_sum, fault)
            self.assertEqual(inst.file(".new"), new_sum, fault)
            self.assertIsNone(inst.file(".old"), fault)
            self.assertIsNone(inst.proc.poll(), fault)
            inst.stop_all()

        side_by_side(*[lambda c=c: run(*c) for c in cases])


if __name__ == "__main__":
    BINARY, GENCAPTURE, SILENT = (os.path.abspath(p) for p in sys.argv[1:4])
    EMULATOR = sys.argv[4:5]
    with tempfile.TemporaryDirectory(prefix="companion-update-program-") as d:
        PROGRAM = os.path.join(d, os.path.basename(BINARY))
        if EMULATOR:
            shutil.copy2(BINARY, PROGRAM)
        else:
            subprocess.run(["objcopy", "--strip-debug", BINARY, PROGRAM], check=True)
        ok = unittest.main(argv=sys.argv[:1], exit=False).result.wasSuccessful()
    sys.exit(0 if ok else 1)
