#!/usr/bin/env python3
"""The headless live run of the real binary against the reference service,
over real sockets on 127.0.0.1, at the protocol's real intervals:
python3 service_test.py BINARY GENCAPTURE [EMULATOR] [-- UNITTEST-ARGS].

Pairing, uploading a capture, resuming after kill -9, a service that is
down at the start, a rejected token, bad frames and TLS with the test CA.
The silent-service test waits out the 70 s read deadline; it runs only
with COMPANION_SLOW_TESTS=1.
"""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcaptools  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(ROOT, "tools", "refservice", "refservice.py")
BINARY = GENCAPTURE = None
EMULATOR = []
WINDOWS = False
SLOW = os.environ.get("COMPANION_SLOW_TESTS") == "1"

# Requests to the service never go through a proxy the environment names.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Service:
    """The reference service in a process of its own."""

    def __init__(self, data, port=0, tls=False):
        args = ["/usr/bin/python3", SERVICE, "--data", data, "--port", str(port)]
        if tls:
            args += ["--tls-port", "0"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = []
        while (line := self.proc.stdout.readline().strip()) != "ready":
            if not line:
                raise RuntimeError(f"service did not start: {lines}")
            lines.append(line)
        self.url = lines[0].split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.tls = next((l.split()[-1] for l in lines if l.startswith("listening on https://")), None)
        self.ca = next((l[len("test CA "):] for l in lines if l.startswith("test CA ")), None)

    def control(self, what, arg=None):
        req = urllib.request.Request(f"{self.url}/_control/{what}", data=json.dumps(arg or {}).encode(),
                                     headers={"Content-Type": "application/json"})
        with OPENER.open(req, timeout=30) as r:
            return json.load(r)

    def seqs(self, epoch):
        return self.control("state")["epochs"].get(epoch, {}).get("seqs", [])

    def counter(self, name):
        return self.control("state")["counters"][name]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


class Run:
    """One data directory and the companion runs on it."""

    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, "data")
        self.env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "share")):
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.proc = None

    def start(self, server, *args, headless=True, env=None, feed=None):
        """Starts the companion; with feed, a capture file is trickled into
        its standard input (add "--pcap -"), so that it cuts many blocks."""
        cmd = EMULATOR + [BINARY, "--data", self.data, "--server", server, *args]
        if headless:
            cmd.append("--headless")
        self.proc = subprocess.Popen(cmd, env=dict(self.env, **(env or {})),
                                     stdin=subprocess.PIPE if feed else subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if feed:
            threading.Thread(target=trickle, args=(feed, self.proc.stdin), daemon=True).start()
        return self.proc

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(timeout=30)
        self.proc = None

    def log(self):
        try:
            with open(os.path.join(self.data, "companion.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, count=1, timeout=60):
        """Waits until pattern (a regular expression) has matched count times; returns the matches."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = re.findall(pattern, self.log())
            if len(found) >= count:
                return found
            if self.proc and self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"no {count} x {pattern!r} in the log:\n{self.log()}")

    def epoch(self):
        return self.state()["epoch"]

    def state(self):
        return pcaptools.companion_state(self.data)

    def spooled(self):
        return pcaptools.spooled_blocks(os.path.join(self.data, "spool"))


def trickle(path, out, chunk=32 << 10, pause=0.01):
    try:
        with open(path, "rb") as f:
            while data := f.read(chunk):
                out.write(data)
                out.flush()
                time.sleep(pause)
        out.close()
    except (BrokenPipeError, OSError, ValueError):
        pass  # the companion was killed


def capture(dirname, size_mb, seed):
    return pcaptools.capture(GENCAPTURE, dirname, size_mb, seed)


def offline_streams(cap, out):
    return pcaptools.offline_streams(EMULATOR + [BINARY], cap, out)


def wait_until(pred, timeout=60, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


CONNECTED = r"upload: connected as device (\d+), server wants seq (\d+)"


class ServiceRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="companion-service-")
        self.services = []
        self.run_ = Run(self.tmp)

    def tearDown(self):
        self.run_.kill()
        for s in self.services:
            s.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def service(self, name="svc", port=0, tls=False, **config):
        s = Service(os.path.join(self.tmp, name), port, tls)
        self.services.append(s)
        s.control("config", dict({"approve_after": 1}, **config))
        return s

    def paired(self, svc, *args, **kw):
        """Starts the companion without a token and waits until it has paired and connected."""
        self.run_.start(svc.url, *args, **kw)
        device = int(self.run_.wait_log(r"paired as device (\d+)")[0])
        self.run_.wait_log(CONNECTED)
        return device

    def test_pairs_and_uploads_a_capture(self):
        token = "svc-issued-token-4b7e90"
        svc = self.service(token=token)
        cap = capture(self.tmp, 3, seed=3)
        want = offline_streams(cap, os.path.join(self.tmp, "offline.pcap"))
        device = self.paired(svc, "--pcap", cap, "--realtime")
        log = self.run_.log()
        self.assertRegex(log, r"pairing: confirm code [0-9A-F]{4}-[0-9A-F]{4} at " + re.escape(svc.url)
                         + r"/companion/verify\?code=")
        self.assertEqual(self.run_.state().get("device_id"), device)
        # The token is stored protected, and nowhere in the clear.
        with open(os.path.join(self.run_.data, "token.bin"), "rb") as f:
            self.assertNotIn(token.encode(), f.read())

        self.run_.wait_log("pcap input ended")
        time.sleep(1.5)  # idle releases and the last cut
        epoch = self.run_.epoch()
        spooled = self.run_.spooled()
        self.assertTrue(spooled)
        wait_until(lambda: svc.seqs(epoch) == list(range(1, max(spooled) + 1)), what="every block")
        # The service holds exactly the spooled bytes.
        for seq, block in spooled.items():
            with open(os.path.join(self.tmp, "svc", "epochs", epoch, f"{seq:020d}.blk"), "rb") as f:
                self.assertEqual(f.read(), block, seq)
        out = svc.control("pcap", {"epoch": epoch})["path"]
        got = pcaptools.streams(p for _, _, p in pcaptools.pcap_records(out)[1])
        for key, data in want.items():
            if len(data) > 31:
                self.assertIn(key, got)
        pcaptools.assert_prefix_streams(self, got, want, slack=31)
        self.assertEqual(svc.counter("conflicts"), 0)
        self.assertNotIn(token, self.run_.log())

    def test_resume_after_kill(self):
        svc = self.service()
        cap = capture(self.tmp, 8, seed=11)
        want = offline_streams(cap, os.path.join(self.tmp, "offline.pcap"))
        self.paired(svc, "--pcap", "-", "--realtime", feed=cap)
        epoch = self.run_.epoch()
        wait_until(lambda: len(svc.seqs(epoch)) >= 3, what="the first blocks")
        time.sleep(random.Random(5).uniform(0.0, 1.0))
        self.run_.kill()  # SIGKILL on Linux, TerminateProcess under Wine
        before = svc.seqs(epoch)
        self.assertEqual(before, list(range(1, len(before) + 1)))

        # The welcome names the block after the last one the service holds.
        self.run_.start(svc.url)
        wants = self.run_.wait_log(CONNECTED, count=2)[1]
        self.assertEqual(int(wants[1]), before[-1] + 1)
        spooled = self.run_.spooled()
        wait_until(lambda: svc.seqs(epoch) == list(range(1, max(spooled) + 1)), what="the rest")
        self.assertEqual(svc.counter("conflicts"), 0)

        # A service that asks for everything again gets the same bytes again.
        self.run_.kill()
        held = len(self.run_.spooled())
        sent = svc.counter("blocks")
        svc.control("config", {"welcome_next": 1})
        self.run_.start(svc.url)
        self.run_.wait_log(CONNECTED, count=3)
        wait_until(lambda: svc.counter("blocks") >= sent + held, what="the resent blocks")
        self.assertEqual(svc.counter("conflicts"), 0)

        # Nothing lost: what the service holds is a beginning of the capture.
        out = svc.control("pcap", {"epoch": epoch})["path"]
        got = pcaptools.streams(p for _, _, p in pcaptools.pcap_records(out)[1])
        self.assertTrue(got)
        pcaptools.assert_prefix_streams(self, got, want)

    def test_stop_with_a_drained_spool_loses_nothing_after_it(self):
        svc = self.service()
        self.paired(svc)
        epoch = self.run_.epoch()
        # While blocks flow, a file that has reached 4 MiB goes as soon as
        # the service has all of it, and until the next block the spool
        # holds none: a stop in that moment.
        for _ in range(5):
            self.run_.kill()
            self.run_.start(svc.url, "--pcap", "-", feed=capture(self.tmp, 12, seed=21))
            deadline = time.time() + 30
            while time.time() < deadline and self.run_.proc.poll() is None:
                if svc.seqs(epoch) and not self.run_.spooled():
                    break
                time.sleep(0.005)
            self.run_.kill()
            if svc.seqs(epoch) and not self.run_.spooled():
                break
        else:
            self.fail("no stop came while the spool held no block")
        before = svc.seqs(epoch)

        # New traffic after the restart is numbered on, and all of it arrives.
        pcap_ends = self.run_.log().count("pcap input ended")
        self.run_.start(svc.url, "--pcap", capture(self.tmp, 1, seed=20))
        self.run_.wait_log("pcap input ended", count=pcap_ends + 1)
        wait_until(self.run_.spooled, what="the new blocks in the spool")
        time.sleep(1.5)  # idle releases and the last cut
        spooled = self.run_.spooled()
        self.assertGreater(min(spooled), before[-1])
        wait_until(lambda: svc.seqs(epoch) == list(range(1, max(spooled) + 1)), what="the new blocks")
        for seq, block in spooled.items():
            with open(os.path.join(self.tmp, "svc", "epochs", epoch, f"{seq:020d}.blk"), "rb") as f:
                self.assertEqual(f.read(), block, seq)

    def test_full_disk_frees_what_is_acknowledged_and_recording_resumes(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("mounts a tmpfs: the Linux build, as root")
        spool = os.path.join(self.run_.data, "spool")
        os.makedirs(spool, mode=0o700)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", spool],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            filler = os.path.join(spool, "filler")
            with open(filler, "wb") as f:
                f.write(b"\0" * (3 << 20))  # 1 MiB left for the spool
            svc = self.service()
            self.paired(svc)
            self.run_.kill()
            # Connected from the start, so that blocks are acknowledged while
            # the spool is full.
            self.run_.start(svc.url, "--pcap", "-", feed=capture(self.tmp, 12, seed=23))
            epoch = self.run_.epoch()
            self.run_.wait_log(r"spool: block dropped: write .*: No space left on device")
            # Room comes from the blocks the service has acknowledged.
            self.run_.wait_log(r"spool: appending again after \d+ blocks dropped")
            os.remove(filler)
            self.run_.wait_log("pcap input ended")
            time.sleep(1.5)  # idle releases and the last cut
            # Every block that was kept reaches the service, numbered without a gap.
            spooled = self.run_.spooled()
            wait_until(lambda: set(spooled) <= set(svc.seqs(epoch)), what="every kept block")
            seqs = svc.seqs(epoch)
            self.assertEqual(seqs, list(range(1, len(seqs) + 1)))
            self.assertEqual(svc.counter("conflicts"), 0)
        finally:
            self.run_.kill()
            subprocess.run(["umount", spool], check=False)

    def test_service_down_at_start_then_up(self):
        svc = self.service()
        self.paired(svc)
        self.run_.kill()
        port = svc.port
        svc.stop()
        self.services.remove(svc)

        self.run_.start(f"http://127.0.0.1:{port}")
        self.run_.wait_log(re.escape(f"upload: ws://127.0.0.1:{port}/api/companion/stream: connect: "))
        self.service(port=port)  # the same data: the token is known again
        self.run_.wait_log(CONNECTED, count=2, timeout=30)

    def test_headless_pairing_waits_for_the_service(self):
        # Started before the service (an autostart before the network is
        # up): the pairing's start is tried again until it gets an answer,
        # through a refused connection and a 503 alike.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        url = f"http://127.0.0.1:{port}"
        self.run_.start(url)
        self.run_.wait_log(re.escape(f"pairing: {url}/api/companion/pair/start: connect: ") +
                           r".*\(trying again in 2 s\)")
        svc = self.service(port=port)
        svc.control("answers", {"path": "/api/companion/pair/start", "status": 503, "times": 1})
        self.run_.wait_log(r"pairing: .*HTTP 503.*\(trying again in 4 s\)", timeout=30)
        self.run_.wait_log(r"paired as device \d+", timeout=30)
        self.run_.wait_log(CONNECTED)

    def test_a_refused_pairing_is_not_tried_again(self):
        svc = self.service()
        svc.control("answers", {"path": "/api/companion/pair/start", "status": 400, "body": "no"})
        self.run_.start(svc.url)
        self.run_.wait_log(r"pairing: .*HTTP 400 no\n")
        time.sleep(3)  # past the first retry's wait
        starts = [r for r in svc.control("requests") if r["path"] == "/api/companion/pair/start"]
        self.assertEqual(len(starts), 1)
        self.assertNotIn("trying again", self.run_.log())

    def test_rejected_token_pairs_again(self):
        first = self.service("first")
        old = self.paired(first)
        self.run_.kill()
        # Another service does not know the token.
        second = self.service("second", token="second-token-77aa01")
        self.run_.start(second.url)
        self.run_.wait_log(r"upload: token rejected, pairing again")
        new = int(self.run_.wait_log(r"paired as device (\d+)", count=2)[1])
        self.run_.wait_log(CONNECTED, count=2)
        log = self.run_.log()
        self.assertLess(log.index("upload: token rejected"), log.rindex("pairing: confirm code"))
        self.assertEqual(self.run_.state().get("device_id"), new)
        self.assertEqual(new, 1)  # the second service's first device
        self.assertGreaterEqual(old, 1)
        self.assertNotIn("second-token-77aa01", log)

    def test_bad_frames_end_the_session_then_it_reconnects(self):
        svc = self.service()
        self.paired(svc)
        self.run_.kill()
        # Each attempt meets the next bad frame; the back-off spaces them 2, 4, 8 s apart.
        steps = [("oversized", r"upload: websocket read: .+", 1),
                 ("garbage", r"upload: websocket read: .+", 2),
                 ({"type": "ack", "seq": -1},
                  r'upload: bad message from server: "seq": want an unsigned 64-bit integer, got -1', 1),
                 ({"type": "ack", "seq": 2 ** 64},
                  r'upload: bad message from server: "seq": want an unsigned 64-bit integer, got 1\.8', 1)]
        svc.control("config", {"after_welcome": steps[0][0]})
        self.run_.start(svc.url)
        for i, (_, pattern, count) in enumerate(steps):
            self.run_.wait_log(pattern, count=count, timeout=60)
            after = steps[i + 1][0] if i + 1 < len(steps) else None
            svc.control("config", {"after_welcome": after})
        connected = len(re.findall(CONNECTED, self.run_.log()))
        self.run_.wait_log(CONNECTED, count=connected + 1, timeout=90)
        self.assertEqual(len(re.findall(r"upload: (websocket|bad message)", self.run_.log())), len(steps))
        self.assertIsNone(self.run_.proc.poll())

    def test_wss_with_the_test_ca(self):
        if WINDOWS:
            self.skipTest("the Windows build trusts the test CA through its root store")
        svc = self.service(tls=True)
        cap = capture(self.tmp, 1, seed=2)
        self.run_.start(svc.tls, "--pcap", cap, env={"SSL_CERT_FILE": svc.ca})
        self.run_.wait_log(r"paired as device \d+")
        self.run_.wait_log(CONNECTED)
        self.run_.wait_log("pcap input ended")
        epoch = self.run_.epoch()
        wait_until(lambda: svc.seqs(epoch) and svc.seqs(epoch) == sorted(self.run_.spooled()), what="blocks")
        # Without the CA the handshake fails and the run stays offline.
        self.run_.kill()
        self.run_.start(svc.tls)
        self.run_.wait_log(r"upload: wss://127\.0\.0\.1:\d+/api/companion/stream: tls handshake: "
                           r"certificate verify failed")

    def test_with_a_desktop_the_browser_opens_and_the_code_is_shown(self):
        if WINDOWS:
            self.skipTest("xdg-open is the Linux build's browser")
        svc = self.service()
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        opened = os.path.join(self.tmp, "opened")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{opened}'\n")
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        self.paired(svc, headless=False, env={"PATH": bindir + os.pathsep + os.environ["PATH"]})
        code, url = re.search(r"pairing: confirm code (\S+) at (\S+)", self.run_.log()).groups()
        wait_until(lambda: os.path.exists(opened), what="the browser")
        with open(opened) as f:
            self.assertEqual(f.read(), url + "\n")
        self.assertIn('information "Varnhold Companion – Anmelden": Im Browser hat sich varnhold.example geöffnet.  '
                      f'Melde dich dort an und bestätige das Gerät mit dem Code      {code}  '
                      'Danach läuft alles automatisch.', self.run_.log())

    @unittest.skipUnless(SLOW, "waits out the 70 s read deadline; set COMPANION_SLOW_TESTS=1")
    def test_silent_service_is_pinged_then_dropped(self):
        svc = self.service()
        self.paired(svc)
        # Read for every message: the idle session's pings go unanswered from now on.
        svc.control("config", {"answer_pings": False})
        started = time.time()
        self.run_.wait_log(r"upload: websocket read: timed out", timeout=120)
        self.assertGreaterEqual(time.time() - started, 60)
        self.assertGreaterEqual(svc.counter("pings"), 3)  # at 20, 40 and 60 s
        self.run_.wait_log(CONNECTED, count=2, timeout=30)


if __name__ == "__main__":
    args = sys.argv[1:]
    rest = args[args.index("--") + 1:] if "--" in args else []
    args = args[:args.index("--")] if "--" in args else args
    BINARY, GENCAPTURE, EMULATOR = args[0], args[1], args[2:]
    WINDOWS = bool(EMULATOR)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
