#!/usr/bin/env python3
"""The headless live run of the real binary, recording a capture file into
its spool: python3 live_test.py BINARY GENCAPTURE [EMULATOR].

Every run gets its own home, configuration, runtime and data directories,
so nothing here touches the machine's own companion."""
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcaptools  # noqa: E402

BINARY = GENCAPTURE = None
EMULATOR = []
WINDOWS = False


class Env:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="companion-live-")
        self.root = self.tmp.name
        self.data = os.path.join(self.root, "data")
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "share"),
                         ("XDG_CACHE_HOME", "cache")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.env[var] = path

    def start(self, *args, data=None):
        cmd = EMULATOR + [BINARY, "--headless", "--data", data or self.data, *args]
        return subprocess.Popen(cmd, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self, data=None):
        try:
            with open(os.path.join(data or self.data, "companion.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.log():
                return True
            time.sleep(0.05)
        return False

    def spool(self):
        return os.path.join(self.data, "spool")

    def close(self):
        self.tmp.cleanup()


def capture(dirname, size_mb, seed=1):
    return pcaptools.capture(GENCAPTURE, dirname, size_mb, seed)


def offline_streams(cap, out):
    return pcaptools.offline_streams(EMULATOR + [BINARY], cap, out)


def spooled_packets(spool_dir):
    packets = []
    for f in pcaptools.spool_files(spool_dir):
        recs, _, _ = pcaptools.spool_records(f)
        for _, block in recs:
            packets.extend(p for _, _, p in pcaptools.block_records(block))
    return packets


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=30)


class LiveRun(unittest.TestCase):
    def setUp(self):
        self.env = Env()

    def tearDown(self):
        self.env.close()

    def test_records_a_capture_into_the_spool(self):
        cap = capture(self.env.root, 3)
        want = offline_streams(cap, os.path.join(self.env.root, "offline.pcap"))
        proc = self.env.start("--pcap", cap, "--realtime")
        try:
            self.assertTrue(self.env.wait_log("pcap input ended"), self.env.log())
            time.sleep(1.5)  # idle releases and the last cut
            self.assertIsNone(proc.poll(), "the run goes on after its input has ended")
            got = pcaptools.streams(spooled_packets(self.env.spool()))
        finally:
            stop(proc)
        # Only what the masker may still hold back (a possible credential's
        # beginning) is missing from the live streams.
        for key, data in want.items():
            if len(data) > 31:
                self.assertIn(key, got)
        pcaptools.assert_prefix_streams(self, got, want, slack=31)
        self.assertNotIn(bytes([192, 168]), b"".join(p[12:20] for p in spooled_packets(self.env.spool())))
        log = self.env.log()
        self.assertRegex(log, r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Varnhold Companion 0\.1\.0 on (Linux|Windows) .*, data ")
        self.assertIn("login connection: recognized", log)

    def test_second_instance_is_refused(self):
        first = self.env.start()
        try:
            self.assertTrue(self.env.wait_log("Varnhold Companion 0.1.0 on"))
            # A fresh state file holds just its new epoch, in the same form on every platform.
            deadline = time.time() + 30
            while time.time() < deadline and not os.path.exists(os.path.join(self.env.data, "state.json")):
                time.sleep(0.05)
            with open(os.path.join(self.env.data, "state.json"), "rb") as f:
                self.assertRegex(f.read(), rb'\A\{\n  "epoch": "[0-9a-f]{16}"\n\}\Z')
            second = self.env.start()
            self.assertEqual(second.wait(timeout=60), 0)
            self.assertIn("another companion is already running", self.env.log())
            self.assertIsNone(first.poll())
        finally:
            stop(first)

    def test_one_companion_per_user_whatever_its_data_directory(self):
        # Without a runtime directory the lock lies in the user's cache
        # directory, not in the data directory.
        del self.env.env["XDG_RUNTIME_DIR"]
        first = self.env.start()
        try:
            self.assertTrue(self.env.wait_log("Varnhold Companion 0.1.0 on"))
            other = os.path.join(self.env.root, "other-data")
            second = self.env.start(data=other)
            self.assertEqual(second.wait(timeout=60), 0)
            self.assertIn("another companion is already running", self.env.log(data=other))
            self.assertIsNone(first.poll())
        finally:
            stop(first)

    def test_directories_where_its_files_go_do_not_end_the_run(self):
        # state.json (and on Linux the autostart entry) cannot be read or
        # replaced: the run goes on with what it has in memory.
        os.makedirs(os.path.join(self.env.data, "state.json"))
        if not WINDOWS:
            os.makedirs(os.path.join(self.env.env["XDG_CONFIG_HOME"], "autostart",
                                     "varnhold-companion.desktop"))
        proc = self.env.start("--pcap", capture(self.env.root, 1))
        try:
            self.assertTrue(self.env.wait_log("pcap input ended"))
            deadline = time.time() + 30
            while time.time() < deadline and not spooled_packets(self.env.spool()):
                time.sleep(0.1)
            self.assertNotEqual(spooled_packets(self.env.spool()), [])
            self.assertIsNone(proc.poll())
        finally:
            stop(proc)

    def test_paused_state_drops_every_frame(self):
        os.makedirs(self.env.data)
        with open(os.path.join(self.env.data, "state.json"), "w") as f:
            f.write('{\n  "epoch": "0123456789abcdef",\n  "paused": true\n}')
        proc = self.env.start("--pcap", capture(self.env.root, 1))
        try:
            self.assertTrue(self.env.wait_log("pcap input ended"))
            time.sleep(1)
            self.assertEqual(spooled_packets(self.env.spool()), [])
        finally:
            stop(proc)

    def test_unusable_spool_ends_the_run(self):
        os.makedirs(self.env.data)
        open(os.path.join(self.env.data, "spool"), "w").close()  # a file where the directory goes
        proc = self.env.start()
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertRegex(self.env.log(), r"spool: .+")

    def test_handoff_file_and_autostart_entry(self):
        handoff = os.path.join(self.env.root, "handoff")
        proc = self.env.start("--handoff", handoff)
        try:
            self.assertTrue(self.env.wait_log("Varnhold Companion 0.1.0 on"))
            with open(handoff, "rb") as f:
                self.assertEqual(f.read(), b"0.1.0")
            if WINDOWS:
                q = subprocess.run(["wine", "reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                                    "/v", "Varnhold Companion"], capture_output=True, env=self.env.env)
                self.assertRegex(q.stdout.decode("utf-8", "replace"),
                                 r'Varnhold Companion\s+REG_SZ\s+"[A-Z]:\\[^"]*varnhold-companion\.exe" --autostart')
            else:
                entry = os.path.join(self.env.env["XDG_CONFIG_HOME"], "autostart",
                                     "varnhold-companion.desktop")
                with open(entry) as f:
                    self.assertIn(f'"{os.path.abspath(BINARY)}" --autostart', f.read())
        finally:
            stop(proc)

    def test_sigterm_ends_the_run(self):
        if WINDOWS:
            self.skipTest("a GUI program has no console signals")
        proc = self.env.start()
        self.assertTrue(self.env.wait_log("Varnhold Companion 0.1.0 on"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)


class CrashRecovery(unittest.TestCase):
    """kill -9 at random moments while recording, many times: after every
    restart the spool holds whole blocks of whole records only, numbering
    never goes back, and what each run spooled is the beginning of what the
    capture holds."""

    RUNS = 12

    def test_kill_and_restart(self):
        env = Env()
        self.addCleanup(env.close)
        cap = capture(env.root, 8, seed=7)
        want = offline_streams(cap, os.path.join(env.root, "offline.pcap"))
        rng = random.Random(20261231)
        seen_files, high = set(), 0
        for run in range(self.RUNS):
            proc = env.start("--pcap", cap, "--realtime")
            try:
                self.assertTrue(env.wait_log("Varnhold Companion 0.1.0 on", timeout=60))
                time.sleep(rng.uniform(0.0, 1.2))
            finally:
                proc.kill()
                proc.wait(timeout=30)
            files = pcaptools.spool_files(env.spool())
            new = [f for f in files if f not in seen_files]
            # A run that spooled something has scanned the spool at its start.
            scanned = bool(new)
            # The files of this run start above everything earlier runs spooled.
            run_packets, run_high = [], high
            for f in new:
                recs, whole, _ = pcaptools.spool_records(f)
                for seq, block in recs:
                    try:
                        records = pcaptools.block_records(block)
                    except ValueError:
                        break  # the torn end of the last record, cut off at the next start
                    self.assertGreater(seq, run_high, f)
                    run_high = seq
                    run_packets.extend(p for _, _, p in records)
            high = run_high
            # Files of earlier runs were scanned by this run's start: whole records only.
            for f in files:
                if scanned and f in seen_files:
                    recs, whole, size = pcaptools.spool_records(f)
                    self.assertEqual(whole, size, f)
                    for _, block in recs:
                        pcaptools.block_records(block)
            seen_files.update(files)
            pcaptools.assert_prefix_streams(self, pcaptools.streams(run_packets), want)


if __name__ == "__main__":
    BINARY, GENCAPTURE = sys.argv[1], sys.argv[2]
    EMULATOR = sys.argv[3:]
    WINDOWS = bool(EMULATOR)
    unittest.main(argv=[sys.argv[0], "-v"])
