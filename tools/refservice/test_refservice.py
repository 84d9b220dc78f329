#!/usr/bin/python3
"""Tests of the reference service, over real sockets on 127.0.0.1.

python3 test_refservice.py [COMPANION_TESTS [EMULATOR...]]

With the unit-test binary and an emulator (wine), it also runs the binary's
suites that need the service (names ending in "Service") under
`refservice.py --run`, with the test CA in the Wine prefix's root store: a
Windows binary cannot start the Linux service itself.
"""

import asyncio
import json
import os
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.request
import zlib

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.join(HERE, "refservice.py")
BINARY = None
EMULATOR = []


def start(data, *extra):
    proc = subprocess.Popen([sys.executable, SERVICE, "--data", data, "--tls-port", "0",
                             "--proxy-port", "0", *extra], stdout=subprocess.PIPE, text=True)
    lines = []
    while (line := proc.stdout.readline().strip()) != "ready":
        if not line:
            raise RuntimeError(f"service did not start: {lines}")
        lines.append(line)
    info = {"url": lines[0].split()[-1]}
    for line in lines[1:]:
        if line.startswith("listening on https://"):
            info["tls"] = line.split()[-1]
        elif line.startswith("proxy on "):
            info["proxy"] = line.split()[-1]
        elif line.startswith("test CA "):
            info["ca"] = line[len("test CA "):]
    return proc, info


def read(path):
    with open(path, "rb") as f:
        return f.read()


def stop(proc):
    proc.kill()
    proc.wait()
    proc.stdout.close()


def block(records):
    """A record block: one zlib stream of pcap records (16-byte header, packet)."""
    raw = b"".join(struct.pack("<IIII", 1700000000, i, len(p), len(p)) + p for i, p in enumerate(records))
    return zlib.compress(raw, 1)


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="refservice-test-")
        cls.proc, cls.info = start(cls.data, "--token", "good-token")
        cls.url = cls.info["url"]

    @classmethod
    def tearDownClass(cls):
        stop(cls.proc)
        shutil.rmtree(cls.data, ignore_errors=True)

    def setUp(self):
        self.post("/_control/reset")

    def call(self, method, path, body=None, headers=None, base=None, context=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request((base or self.url) + path, data=data, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10, context=context) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post(self, path, body=None, **kw):
        status, raw = self.call("POST", path, {} if body is None else body, **kw)
        return status, (json.loads(raw) if raw.startswith((b"{", b"[")) else raw)

    def control(self, what, body=None):
        status, answer = self.post("/_control/" + what, body)
        self.assertEqual(status, 200, answer)
        return answer

    def state(self):
        return json.loads(self.call("GET", "/_control/state")[1])

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 20))


class Pairing(ServiceTest):
    def pair(self):
        status, start = self.post("/api/companion/pair/start", {"name": "host", "os": "Linux 6", "version": "0.1.0"})
        self.assertEqual(status, 200)
        self.assertEqual(set(start), {"device_code", "user_code", "verify_url", "interval", "expires_in"})
        return start["device_code"]

    def test_approval_after_polls_gives_a_working_token(self):
        self.control("config", {"approve_after": 3})
        code = self.pair()
        answers = [self.post("/api/companion/pair/poll", {"device_code": code})[1] for _ in range(3)]
        self.assertEqual([a["status"] for a in answers], ["pending", "pending", "approved"])
        token = answers[2]["token"]
        self.assertTrue(token)
        self.assertIsInstance(answers[2]["device_id"], int)
        status, _ = self.post("/api/companion/diagnose", {"report": 1}, headers={"Authorization": "Bearer " + token})
        self.assertEqual(status, 200)
        # The code is used up.
        self.assertEqual(self.post("/api/companion/pair/poll", {"device_code": code})[0], 404)

    def test_other_outcomes_on_request(self):
        for result, expect in [("denied", {"status": "denied"}), ("expired", {"status": "expired"}),
                               ("no_token", {"status": "approved", "token": ""})]:
            with self.subTest(result):
                self.control("config", {"pair_result": result, "approve_after": 1})
                answer = self.post("/api/companion/pair/poll", {"device_code": self.pair()})[1]
                self.assertEqual({k: answer[k] for k in expect}, expect)

    def test_unknown_code_and_bad_json(self):
        self.assertEqual(self.post("/api/companion/pair/poll", {"device_code": "nope"})[0], 404)
        self.assertEqual(self.call("POST", "/api/companion/pair/start", b"{not json")[0], 400)


class Endpoints(ServiceTest):
    def test_diagnose_needs_a_token_and_is_stored(self):
        self.assertEqual(self.post("/api/companion/diagnose", {"x": 1})[0], 401)
        self.assertEqual(self.post("/api/companion/diagnose", {"x": 1},
                                   headers={"Authorization": "Bearer wrong"})[0], 401)
        status, answer = self.post("/api/companion/diagnose", b'{"report":"R"}',
                                   headers={"Authorization": "Bearer good-token"})
        self.assertEqual(status, 200)
        stored = [read(os.path.join(self.data, "diagnose", n)) for n in os.listdir(os.path.join(self.data, "diagnose"))]
        self.assertIn(b'{"report":"R"}', stored)

    def test_downloads_answer_404_unless_configured(self):
        path = "/downloads/companion/latest.json"
        self.assertEqual(self.call("GET", path)[0], 404)
        self.control("answers", {"path": path, "body": '{"version":"0.2.0"}', "times": 1})
        self.assertEqual(self.call("GET", path), (200, b'{"version":"0.2.0"}'))
        self.assertEqual(self.call("GET", path)[0], 404)

    def test_requests_are_recorded_with_their_headers(self):
        self.call("GET", "/downloads/x", headers={"User-Agent": "UA/1", "Cache-Control": "no-cache"})
        got = json.loads(self.call("GET", "/_control/requests")[1])[-1]
        self.assertEqual((got["method"], got["path"], got["headers"]["User-Agent"], got["headers"]["Cache-Control"]),
                         ("GET", "/downloads/x", "UA/1", "no-cache"))

    def test_tls_with_the_test_ca_and_the_proxy(self):
        ctx = ssl.create_default_context(cafile=self.info["ca"])
        self.assertEqual(self.call("GET", "/companion", base=self.info["tls"], context=ctx)[0], 200)
        with self.assertRaises(urllib.error.URLError):  # not trusted without the CA
            self.call("GET", "/companion", base=self.info["tls"], context=ssl.create_default_context())
        # Through the proxy every host name reaches this machine.
        port = self.url.rsplit(":", 1)[1]
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": self.info["proxy"]}))
        with opener.open(f"http://refservice.test:{port}/companion", timeout=10) as r:
            self.assertEqual(r.status, 200)
        self.assertEqual(self.state()["proxied"][-1], {
            "method": "GET", "target": f"http://refservice.test:{port}/companion", "proxy_authorization": None})


class Stream(ServiceTest):
    async def session(self, token, hello, blocks=(), expect_acks=None, url=None, **kw):
        """One stream session: hello, welcome, blocks; returns the welcome and the acks."""
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        async with aiohttp.ClientSession() as s:
            async with s.ws_connect((url or self.url) + "/api/companion/stream", headers=headers, **kw) as ws:
                await ws.send_str(json.dumps(hello))
                welcome = json.loads((await ws.receive()).data)
                for seq, b in blocks:
                    await ws.send_bytes(struct.pack("<Q", seq) + b)
                acks = [json.loads((await ws.receive()).data) for _ in range(
                    len(blocks) if expect_acks is None else expect_acks)]
                return welcome, acks

    def handshake_status(self, token):
        async def go():
            async with aiohttp.ClientSession() as s:
                try:
                    await s.ws_connect(self.url + "/api/companion/stream",
                                       headers={"Authorization": f"Bearer {token}"})
                except aiohttp.WSServerHandshakeError as e:
                    return e.status
                return 101
        return self.run_async(go())

    def test_token_checked_and_status_on_request(self):
        self.assertEqual(self.handshake_status("wrong"), 401)
        self.assertEqual(self.handshake_status("good-token"), 101)
        self.control("config", {"stream_status": 403})
        self.assertEqual(self.handshake_status("good-token"), 403)

    def test_blocks_are_acked_kept_and_exported_as_pcap(self):
        hello = {"type": "hello", "epoch": "e-export", "first": 5, "os": "Linux 6", "version": "0.1.0"}
        packets = [[b"\x45" + bytes(39), b"\x45" + bytes(45)], [], [b"\x45" + bytes(59)]]
        blocks = [(5 + i, block(p)) for i, p in enumerate(packets)]
        welcome, acks = self.run_async(self.session("good-token", hello, blocks))
        self.assertEqual(welcome, {"type": "welcome", "device": 1, "next": 5})
        self.assertEqual(acks, [{"type": "ack", "seq": s} for s in (5, 6, 7)])
        self.assertEqual(self.state()["last_hello"], hello)

        out = self.control("pcap", {"epoch": "e-export"})
        data = read(out["path"])
        self.assertEqual(data[:24], bytes.fromhex("d4c3b2a1 02000400 00000000 00000000 00000400 65000000"))
        self.assertEqual(data[24:], b"".join(zlib.decompress(b) for _, b in blocks))

        # The next session is told where to continue; a block resent with other
        # bytes is counted as a conflict and the first one is kept.
        welcome, _ = self.run_async(self.session("good-token", hello, [(7, block([b"\x45" + bytes(19)]))]))
        self.assertEqual(welcome["next"], 8)
        self.assertEqual(self.state()["counters"]["conflicts"], 1)
        self.assertEqual(read(self.control("pcap", {"epoch": "e-export"})["path"]), data)

    def test_welcome_and_acks_on_request(self):
        hello = {"type": "hello", "epoch": "e-config", "first": 1, "os": "", "version": ""}
        self.control("config", {"welcome_next": 0, "welcome_device": 42, "ack": False})
        welcome, acks = self.run_async(self.session("good-token", hello, [(1, block([]))], expect_acks=0))
        self.assertEqual(welcome, {"type": "welcome", "device": 42, "next": 0})
        self.control("config", {"welcome": {"type": "welcome", "next": -1}})
        welcome, _ = self.run_async(self.session("good-token", hello))
        self.assertEqual(welcome, {"type": "welcome", "next": -1})

    def test_pings_answered_and_counted(self):
        async def go():
            async with aiohttp.ClientSession() as s:
                async with s.ws_connect(self.url + "/api/companion/stream", autoping=False,
                                        headers={"Authorization": "Bearer good-token"}) as ws:
                    await ws.send_str(json.dumps({"type": "hello", "epoch": "e-ping", "first": 1}))
                    await ws.receive()
                    await ws.ping(b"p1")
                    return await ws.receive()
        msg = self.run_async(go())
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.PONG, b"p1"))
        self.assertEqual(self.state()["counters"]["pings"], 1)

    def test_wss_with_the_test_ca(self):
        hello = {"type": "hello", "epoch": "e-tls", "first": 1, "os": "", "version": ""}
        ctx = ssl.create_default_context(cafile=self.info["ca"])
        welcome, acks = self.run_async(self.session("good-token", hello, [(1, block([]))],
                                                    url=self.info["tls"], ssl=ctx))
        self.assertEqual((welcome["next"], acks), (1, [{"type": "ack", "seq": 1}]))

    def test_blocks_survive_a_restart(self):
        data = tempfile.mkdtemp(prefix="refservice-restart-")
        try:
            hello = {"type": "hello", "epoch": "e-restart", "first": 1, "os": "", "version": ""}
            for expect_next in (1, 3):
                proc, info = start(data, "--token", "t")
                try:
                    self.url, url = info["url"], self.url
                    welcome, _ = self.run_async(self.session("t", hello, [(expect_next, block([])),
                                                                          (expect_next + 1, block([]))]))
                    self.assertEqual(welcome["next"], expect_next)
                finally:
                    self.url = url
                    stop(proc)
        finally:
            shutil.rmtree(data, ignore_errors=True)


class CompanionUnderWine(unittest.TestCase):
    """The companion's own tests that need the service, for a binary that runs under an emulator."""

    def test_service_suites(self):
        if not (BINARY and EMULATOR):
            self.skipTest("needs the unit-test binary and an emulator")
        with tempfile.TemporaryDirectory(prefix="refservice-wine-") as data:
            r = subprocess.run([sys.executable, SERVICE, "--data", data, "--tls-port", "0", "--proxy-port", "0",
                                "--wine-root-store", "--run", *EMULATOR, BINARY, "--gtest_filter=*Service.*"],
                               timeout=900)
        self.assertEqual(r.returncode, 0)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        BINARY, EMULATOR = sys.argv[1], sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
