#!/usr/bin/python3
"""The reference service: an independent implementation of the service's side
of the companion's protocols, for tests, benchmarks and the sample run.

It listens on 127.0.0.1 only. What it receives it keeps in the data directory:
the blocks of every epoch (one file per block), the tokens it has issued and
the diagnose bodies. Tests change its behaviour at run time through the
endpoints under /_control/ (see CONTROL below); nothing there is part of the
companion's protocol.

Usage:
  refservice.py [--port N] [--tls-port N] [--proxy-port N] [--data DIR]
                [--approve-after N] [--token TOKEN] [--exit-with-parent]
                [--wine-root-store] [--run COMMAND ...]

Standard output, one line each, then nothing more:
  listening on http://127.0.0.1:PORT       always, first
  listening on https://127.0.0.1:PORT      with --tls-port (the test CA signs it)
  proxy on http://127.0.0.1:PORT           with --proxy-port
  test CA PATH                             with --tls-port
  data DIR
  ready

--run starts COMMAND once the service is ready, with these variables set, and
exits with its status when it ends: COMPANION_REFSERVICE (the http URL),
COMPANION_REFSERVICE_TLS, COMPANION_REFSERVICE_PROXY, COMPANION_REFSERVICE_CA.
With --wine-root-store the test CA is added to the root store of the Wine
prefix ($WINEPREFIX) for the run instead, and COMPANION_REFSERVICE_CA is not
set: a Windows program then trusts the service through the system store.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import re
import secrets
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

from aiohttp import WSMsgType, web

# The 24-byte header of a pcap savefile of raw IPv4 packets: magic d4 c3 b2 a1,
# version 2.4, snap length 262144, link type 101.
PCAP_HEADER = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 101)

# Behaviour that tests can change through /_control/config.
DEFAULTS = {
    # Device pairing: the outcome arrives at the approve_after-th poll.
    "approve_after": 2,
    "pair_result": "approved",  # approved | denied | expired | pending | no_token
    "interval": 2,
    "expires_in": 600,
    "token": "",  # the token issued on approval; empty: a random one
    # Stream upgrade.
    "stream_status": 0,  # non-zero: decline every upgrade with this HTTP status
    "stream_mode": "normal",  # normal | drop (close at the upgrade) | hang (never answer)
    # Stream session.
    "welcome": "welcome",  # welcome | none | ack | hello | garbage, or a JSON object sent as is
    "welcome_next": None,  # overrides the "next" of the welcome
    "welcome_device": None,  # overrides the "device" of the welcome
    "welcome_delay": 0.0,  # seconds before the welcome
    "after_welcome": None,  # None | garbage | masked | oversized | close | note, or a JSON object sent as is
    "oversized_bytes": 2 * 1024 * 1024,
    "ack": True,  # send an ack for every stored block
    "answer_pings": True,  # answer the companion's pings with pongs
    "ping_interval": 0.0,  # seconds between the service's own pings; 0: none
    "drop_after": 0,  # drop the connection (no close frame) after this many blocks; 0: never
    "read": True,  # False: stop reading after the welcome (the companion's writes back up)
    # The test proxy.
    "proxy_status": 0,  # non-zero: refuse every proxied request with this status
}

EPOCH_NAME = re.compile(r"^[A-Za-z0-9_-]{1,64}$")


def log(text):
    print(f"refservice: {text}", file=sys.stderr, flush=True)


def json_response(obj, status=200):
    return web.Response(status=status, text=json.dumps(obj, sort_keys=True),
                        content_type="application/json")


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Epoch:
    """The blocks of one epoch, one file per block, named by sequence number."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        self.seqs = set()
        for name in os.listdir(directory):
            if name.endswith(".blk"):
                self.seqs.add(int(name[:-4]))

    def path(self, seq):
        return os.path.join(self.dir, f"{seq:020d}.blk")

    def store(self, seq, block):
        """Stores a block; False when a different block is already stored under seq."""
        if seq in self.seqs:
            with open(self.path(seq), "rb") as f:
                return f.read() == block
        write_atomic(self.path(seq), block)
        self.seqs.add(seq)
        return True

    def next_wanted(self, first):
        return max(self.seqs) + 1 if self.seqs else first

    def pcap(self):
        out = [PCAP_HEADER]
        for seq in sorted(self.seqs):
            with open(self.path(seq), "rb") as f:
                try:
                    out.append(zlib.decompress(f.read()))
                except zlib.error as e:
                    raise ValueError(f"block {seq}: {e}") from None
        return b"".join(out)


class Downloads:
    """The companion's update files under /downloads/companion/: latest.json,
    latest.json.sig and the program files it names, published by tests
    through /_control/release with a fault to show where they want one:

      none             as published
      bad_signature    the signature of other bytes
      changed_byte     one byte of latest.json changed after signing
      wrong_digest     "sha256" of other bytes
      missing_program  the program file answers 404
      oversized        latest.json longer than 1 MiB (signed whole)
      slow             the program file in 64 KiB pieces, "trickle" seconds apart

    Program files of earlier releases stay available. Signing runs the
    openssl command with the private key file the test names."""

    PREFIX = "/downloads/companion/"

    def __init__(self):
        self.manifest = None  # the bytes served as latest.json
        self.signature = None
        self.programs = {}  # file path -> bytes
        self.latest = None  # the path of the last published program
        self.fault = "none"
        self.trickle = 0.0

    def publish(self, arg, origin):
        version, key = arg["version"], arg["key"]
        with open(arg["program"], "rb") as f:
            program = f.read()
        name = arg.get("name") or os.path.basename(arg["program"])
        path = f"{self.PREFIX}files/{version}/{name}"
        self.fault = arg.get("fault", "none")
        self.trickle = float(arg.get("trickle", 0.5))
        digest = hashlib.sha256(program + (b"x" if self.fault == "wrong_digest" else b"")).hexdigest()
        manifest = {"version": version, "exe": {"url": origin + path, "sha256": digest, "size": len(program)}}
        if self.fault == "oversized":
            manifest["pad"] = " " * (1 << 20)
        text = json.dumps(manifest, indent=2).encode()
        signed = text + b" " if self.fault == "bad_signature" else text
        self.signature = self.sign(key, signed) + b"\n"
        if self.fault == "changed_byte":
            i = text.index(version.encode())
            text = text[:i] + bytes([text[i] ^ 1]) + text[i + 1:]
        self.manifest = text
        self.programs[path] = program
        self.latest = path
        return {"url": origin + path, "sha256": digest}

    @staticmethod
    def sign(key, data):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", f.name],
                                 check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
        return base64.b64encode(sig)

    async def serve(self, request, body):
        path = request.path
        if path == self.PREFIX + "latest.json" and self.manifest is not None:
            return web.Response(body=self.manifest, content_type="application/json")
        if path == self.PREFIX + "latest.json.sig" and self.signature is not None:
            return web.Response(body=self.signature, content_type="text/plain")
        program = self.programs.get(path)
        if program is None or (self.fault == "missing_program" and path == self.latest):
            return web.Response(status=404, text="not found\n")
        if self.fault != "slow":
            return web.Response(body=program, content_type="application/octet-stream")
        resp = web.StreamResponse(headers={"Content-Type": "application/octet-stream"})
        resp.content_length = len(program)
        await resp.prepare(request)
        for off in range(0, len(program), 65536):
            await resp.write(program[off:off + 65536])
            await asyncio.sleep(self.trickle)
        await resp.write_eof()
        return resp


class Service:
    def __init__(self, data, approve_after, token):
        self.data = data
        self.base_cfg = dict(DEFAULTS, approve_after=approve_after)
        self.tokens_path = os.path.join(data, "tokens.json")
        self.tokens = {}  # token -> device id
        if os.path.exists(self.tokens_path):
            with open(self.tokens_path) as f:
                self.tokens = json.load(f)
        if token:
            self.tokens.setdefault(token, self.new_device_id())
            self.save_tokens()
        self.epochs = {}
        self.pairings = {}  # device code -> number of polls
        self.reset()

    def reset(self):
        self.cfg = dict(self.base_cfg)
        self.answers = []
        self.requests = []
        self.proxied = []
        self.counters = {k: 0 for k in ("streams", "hellos", "blocks", "conflicts", "pings",
                                        "pongs", "close_frames", "diagnose")}
        self.last_hello = None
        self.open_streams = 0
        self.downloads = Downloads()

    def new_device_id(self):
        return max(self.tokens.values(), default=0) + 1

    def save_tokens(self):
        write_atomic(self.tokens_path, json.dumps(self.tokens, sort_keys=True).encode())

    def epoch(self, name):
        if name not in self.epochs:
            self.epochs[name] = Epoch(os.path.join(self.data, "epochs", name))
        return self.epochs[name]

    def device_of(self, request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return self.tokens.get(auth[len("Bearer "):])

    # --- the service's endpoints -------------------------------------------

    async def record_and_answer(self, request, handler):
        """Records every request outside /_control/ and serves a canned answer
        for it when one is set up, else the real handler."""
        body = await request.read()
        self.requests.append({
            "method": request.method,
            "path": request.path,
            "query": request.query_string,
            "headers": {k: v for k, v in request.headers.items()},
            "body": body.decode("utf-8", "replace"),
        })
        try:
            for i, a in enumerate(self.answers):
                if a["path"] == request.path and a.get("method", request.method) == request.method:
                    if a.get("times") is not None:
                        a["times"] -= 1
                        if a["times"] <= 0:
                            del self.answers[i]
                    return await self.canned(request, a)
            return await handler(request, body)
        except ConnectionError:  # the companion went away: nothing to answer
            raise asyncio.CancelledError() from None

    async def canned(self, request, a):
        if a.get("delay"):
            await asyncio.sleep(a["delay"])
        if "body_b64" in a:
            body = base64.b64decode(a["body_b64"])
        elif "json_size" in a:  # a valid JSON object of exactly this many bytes
            body = b'{"p":"' + b"a" * (a["json_size"] - 8) + b'"}'
        elif "size" in a:
            body = (a.get("fill", "x").encode() * a["size"])[:a["size"]]
        else:
            body = a.get("body", "").encode()
        resp = web.StreamResponse(status=a.get("status", 200), headers=a.get("headers", {}))
        if "content_type" in a:
            resp.content_type = a["content_type"]
        resp.content_length = len(body)
        await resp.prepare(request)
        chunk = a.get("chunk") or len(body) or 1
        for off in range(0, len(body), chunk):
            await resp.write(body[off:off + chunk])
            if a.get("trickle"):
                await asyncio.sleep(a["trickle"])
        await resp.write_eof()
        return resp

    async def pair_start(self, request, body):
        try:
            json.loads(body)
        except ValueError:
            return json_response({"error": "bad json"}, 400)
        code = secrets.token_hex(16)
        self.pairings[code] = 0
        user = f"{secrets.token_hex(2).upper()}-{secrets.token_hex(2).upper()}"
        host = request.headers.get("Host", request.host)
        return json_response({
            "device_code": code,
            "user_code": user,
            "verify_url": f"{request.scheme}://{host}/companion/verify?code={user}",
            "interval": self.cfg["interval"],
            "expires_in": self.cfg["expires_in"],
        })

    async def pair_poll(self, request, body):
        try:
            code = json.loads(body).get("device_code")
        except (ValueError, AttributeError):
            return json_response({"error": "bad json"}, 400)
        if code not in self.pairings:
            return json_response({"error": "unknown device code"}, 404)
        self.pairings[code] += 1
        result = self.cfg["pair_result"]
        if self.pairings[code] < self.cfg["approve_after"] or result == "pending":
            return json_response({"status": "pending"})
        del self.pairings[code]
        if result in ("denied", "expired"):
            return json_response({"status": result})
        device = self.new_device_id()
        token = "" if result == "no_token" else (self.cfg["token"] or "rt-" + secrets.token_hex(16))
        if token:
            self.tokens[token] = device
            self.save_tokens()
        return json_response({"status": "approved", "token": token, "device_id": device})

    async def diagnose(self, request, body):
        if self.device_of(request) is None:
            return json_response({"error": "token rejected"}, 401)
        directory = os.path.join(self.data, "diagnose")
        os.makedirs(directory, exist_ok=True)
        self.counters["diagnose"] += 1
        n = self.counters["diagnose"]
        write_atomic(os.path.join(directory, f"{int(time.time())}-{n}.json"), body)
        return json_response({"ok": True, "id": n})

    async def not_found(self, request, body):
        return web.Response(status=404, text="not found\n")

    async def method_not_allowed(self, request, body):
        return web.Response(status=405, text="method not allowed\n")

    async def page(self, request, body):
        return web.Response(text="<!doctype html><title>Varnhold Companion</title>"
                                 "<p>Reference service.</p>\n", content_type="text/html")

    async def stream(self, request, body):
        cfg = self.cfg
        if cfg["stream_mode"] == "drop":
            request.transport.close()
            return web.Response(status=500)
        if cfg["stream_mode"] == "hang":
            await asyncio.sleep(3600)
        if cfg["stream_status"]:
            return json_response({"error": "declined"}, cfg["stream_status"])
        device = self.device_of(request)
        if device is None:
            return json_response({"error": "token rejected"}, 401)

        ws = web.WebSocketResponse(autoping=False, max_msg_size=64 << 20, compress=False)
        await ws.prepare(request)
        self.counters["streams"] += 1
        self.open_streams += 1
        pinger = None
        try:
            msg = await ws.receive(timeout=60)
            if msg.type != WSMsgType.TEXT:
                return ws
            try:
                hello = json.loads(msg.data)
                epoch_name = hello["epoch"]
                first = int(hello["first"])
            except (ValueError, KeyError, TypeError):
                log("stream: bad hello")
                return ws
            if not isinstance(epoch_name, str) or not EPOCH_NAME.match(epoch_name):
                log("stream: bad epoch name")
                return ws
            self.counters["hellos"] += 1
            self.last_hello = hello
            epoch = self.epoch(epoch_name)

            if cfg["welcome_delay"]:
                await asyncio.sleep(cfg["welcome_delay"])
            await self.send_welcome(ws, epoch, first, device)
            if cfg["ping_interval"]:
                pinger = asyncio.ensure_future(self.ping_loop(ws, cfg["ping_interval"]))
            await self.after_welcome(ws, request)
            if not cfg["read"]:
                await asyncio.sleep(3600)
            await self.receive_blocks(ws, request, epoch)
        finally:
            self.open_streams -= 1
            if pinger:
                pinger.cancel()
        return ws

    async def send_welcome(self, ws, epoch, first, device):
        kind = self.cfg["welcome"]
        if isinstance(kind, dict):
            await ws.send_str(json.dumps(kind))
        elif kind == "welcome":
            nxt = self.cfg["welcome_next"]
            dev = self.cfg["welcome_device"]
            await ws.send_str(json.dumps({
                "type": "welcome",
                "device": device if dev is None else dev,
                "next": epoch.next_wanted(first) if nxt is None else nxt,
            }, sort_keys=True))
        elif kind == "ack":
            await ws.send_str(json.dumps({"type": "ack", "seq": 0}))
        elif kind == "hello":
            await ws.send_str(json.dumps({"type": "hello"}))
        elif kind == "garbage":
            await ws.send_str("this is not json")

    async def after_welcome(self, ws, request):
        action = self.cfg["after_welcome"]
        if isinstance(action, dict):
            await ws.send_str(json.dumps(action))
        elif action == "garbage":  # a frame with a reserved opcode
            request.transport.write(b"\x83\x02ab")
        elif action == "masked":  # servers must not mask their frames
            request.transport.write(b"\x81\x82\x01\x02\x03\x04" + bytes([ord("a") ^ 1, ord("b") ^ 2]))
        elif action == "oversized":
            await ws.send_str("x" * self.cfg["oversized_bytes"])
        elif action == "close":
            await ws.close()
        elif action == "note":
            await ws.send_str(json.dumps({"type": "note", "text": "hello there"}))

    async def ping_loop(self, ws, interval):
        while not ws.closed:
            await asyncio.sleep(interval)
            await ws.ping()

    async def receive_blocks(self, ws, request, epoch):
        received = 0
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.BINARY:
                if len(msg.data) < 8:
                    log("stream: binary message shorter than 8 bytes")
                    return
                (seq,) = struct.unpack("<Q", msg.data[:8])
                if not epoch.store(seq, msg.data[8:]):
                    self.counters["conflicts"] += 1
                    log(f"stream: block {seq} resent with different bytes")
                self.counters["blocks"] += 1
                received += 1
                if self.cfg["ack"]:
                    await ws.send_str(json.dumps({"seq": seq, "type": "ack"}))
                if self.cfg["drop_after"] and received >= self.cfg["drop_after"]:
                    request.transport.close()
                    return
            elif msg.type == WSMsgType.PING:
                self.counters["pings"] += 1
                if self.cfg["answer_pings"]:
                    await ws.pong(msg.data)
            elif msg.type == WSMsgType.PONG:
                self.counters["pongs"] += 1
            elif msg.type == WSMsgType.CLOSE:
                self.counters["close_frames"] += 1
                return
            elif msg.type in (WSMsgType.CLOSED, WSMsgType.CLOSING, WSMsgType.ERROR):
                return

    # --- CONTROL: test-only endpoints --------------------------------------
    #   POST /_control/reset                 defaults, no canned answers, empty logs and counters
    #   POST /_control/config  {key: value}  change DEFAULTS keys
    #   POST /_control/answers {...} or [..] canned answers: path, method, status, headers,
    #                                        body | body_b64 | size (+fill) | json_size,
    #                                        content_type, delay, chunk, trickle, times
    #   POST /_control/token   {token}       accept this token (answers its device id)
    #   POST /_control/pcap    {epoch[,path]} write the epoch's blocks as a pcap file
    #   GET  /_control/requests              recorded requests
    #   GET  /_control/state                 counters, epochs, last hello, proxied requests
    #   POST /_control/release {version, program, key[, name, fault, trickle]}
    #                                        publish an update (see Downloads)
    #   POST /_control/quit

    async def control(self, request):
        what = request.match_info["what"]
        try:
            arg = await request.json() if request.can_read_body else {}
        except ValueError:
            return json_response({"error": "bad json"}, 400)
        if what == "reset":
            self.reset()
        elif what == "config":
            unknown = set(arg) - set(DEFAULTS)
            if unknown:
                return json_response({"error": f"unknown keys {sorted(unknown)}"}, 400)
            self.cfg.update(arg)
        elif what == "answers":
            for a in arg if isinstance(arg, list) else [arg]:
                self.answers.append(dict(a))
        elif what == "token":
            if arg["token"] not in self.tokens:
                self.tokens[arg["token"]] = arg.get("device_id") or self.new_device_id()
                self.save_tokens()
            return json_response({"device_id": self.tokens[arg["token"]]})
        elif what == "pcap":
            epoch = arg["epoch"]
            if not EPOCH_NAME.match(epoch) or not os.path.isdir(os.path.join(self.data, "epochs", epoch)):
                return json_response({"error": "unknown epoch"}, 404)
            e = self.epoch(epoch)
            try:
                data = e.pcap()
            except ValueError as err:
                return json_response({"error": str(err)}, 500)
            path = arg.get("path") or os.path.join(self.data, f"{epoch}.pcap")
            write_atomic(path, data)
            return json_response({"path": path, "blocks": len(e.seqs), "bytes": len(data)})
        elif what == "requests":
            return json_response(self.requests)
        elif what == "state":
            return json_response({
                "counters": self.counters,
                "open_streams": self.open_streams,
                "last_hello": self.last_hello,
                "proxied": self.proxied,
                "epochs": {name: {"seqs": sorted(e.seqs), "next": e.next_wanted(0)}
                           for name, e in self.epochs.items()},
            })
        elif what == "release":
            return json_response(self.downloads.publish(arg, f"{request.scheme}://{request.host}"))
        elif what == "quit":
            asyncio.get_event_loop().call_later(0.05, os._exit, 0)
        else:
            return json_response({"error": "unknown control"}, 404)
        return json_response({"ok": True})

    def app(self):
        app = web.Application(client_max_size=64 << 20)
        routes = [
            ("POST", "/api/companion/pair/start", self.pair_start),
            ("POST", "/api/companion/pair/poll", self.pair_poll),
            ("POST", "/api/companion/diagnose", self.diagnose),
            ("GET", "/api/companion/stream", self.stream),
            ("GET", "/companion", self.page),
            ("GET", "/companion/verify", self.page),
            ("GET", Downloads.PREFIX + "{tail:.*}", lambda request, body: self.downloads.serve(request, body)),
        ]
        known = {path for _, path, _ in routes}

        def wrap(handler):
            async def h(request):
                return await self.record_and_answer(request, handler)
            return h

        for method, path, handler in routes:
            app.router.add_route(method, path, wrap(handler))
        app.router.add_route("*", "/_control/{what}", self.control)

        async def other(request):
            # Unknown paths (downloads included) answer 404 unless a canned
            # answer is set up; known paths with another method answer 405.
            if request.path in known:
                return await self.record_and_answer(request, self.method_not_allowed)
            return await self.record_and_answer(request, self.not_found)
        app.router.add_route("*", "/{tail:.*}", other)
        return app

    # --- the test proxy ----------------------------------------------------

    async def proxy_client(self, reader, writer):
        """A forward proxy for tests: CONNECT tunnels and absolute-URI requests,
        every host mapped to 127.0.0.1."""
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = [l for l in lines[1:] if l]
        auth = next((l.split(":", 1)[1].strip() for l in headers
                     if l.lower().startswith("proxy-authorization:")), None)
        self.proxied.append({"method": method, "target": target, "proxy_authorization": auth})
        if self.cfg["proxy_status"]:
            writer.write(f"HTTP/1.1 {self.cfg['proxy_status']} Refused\r\nContent-Length: 0\r\n\r\n".encode())
            await writer.drain()
            writer.close()
            return
        try:
            if method == "CONNECT":
                port = int(target.rsplit(":", 1)[1])
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                url = urllib.parse.urlsplit(target)
                up_reader, up_writer = await asyncio.open_connection("127.0.0.1", url.port or 80)
                origin = (url.path or "/") + (f"?{url.query}" if url.query else "")
                kept = [l for l in headers if not l.lower().startswith(("proxy-authorization:", "proxy-connection:"))]
                up_writer.write("\r\n".join([f"{method} {origin} {version}"] + kept + ["", ""]).encode("latin-1"))
        except (OSError, ValueError, IndexError):
            writer.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            writer.close()
            return

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


def make_test_ca(directory):
    """A test CA and a server certificate for 127.0.0.1 and refservice.test,
    made with the openssl command once per data directory."""
    os.makedirs(directory, exist_ok=True)
    ca, key, cert = (os.path.join(directory, n) for n in ("ca.pem", "server.key", "server.pem"))
    if all(os.path.exists(p) for p in (ca, key, cert)):
        return ca, cert, key
    ca_key, csr, ext = (os.path.join(directory, n) for n in ("ca.key", "server.csr", "server.ext"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=Varnhold test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:refservice.test\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "30", "-extfile", ext)
    return ca, cert, key


def wine_root_key(ca_path):
    with open(ca_path, "rb") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read().decode())
    thumb = hashlib.sha1(der).hexdigest().upper()
    # A serialized certificate as the registry store holds it: property 32
    # (the encoded certificate), a reserved 1, the length, the bytes.
    blob = struct.pack("<III", 32, 1, len(der)) + der
    return rf"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\{thumb}", blob.hex()


def wine(*args):
    subprocess.run(["wine", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def watch_parent():
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


async def main():
    p = argparse.ArgumentParser(description="reference service for the companion")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls-port", type=int)
    p.add_argument("--proxy-port", type=int)
    p.add_argument("--data")
    p.add_argument("--approve-after", type=int, default=DEFAULTS["approve_after"])
    p.add_argument("--token", default="", help="a token accepted from the start")
    p.add_argument("--exit-with-parent", action="store_true")
    p.add_argument("--wine-root-store", action="store_true")
    p.add_argument("--run", nargs=argparse.REMAINDER)
    args = p.parse_args()

    temp = None
    if not args.data:
        temp = args.data = tempfile.mkdtemp(prefix="refservice-")
    os.makedirs(args.data, exist_ok=True)
    svc = Service(args.data, args.approve_after, args.token)
    runner = web.AppRunner(svc.app(), access_log=None)
    await runner.setup()
    # At the end of --run, open stream connections are not waited for.
    site = web.TCPSite(runner, "127.0.0.1", args.port, shutdown_timeout=0.5)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    env = {"COMPANION_REFSERVICE": f"http://127.0.0.1:{port}"}
    print(f"listening on {env['COMPANION_REFSERVICE']}")
    ca = None
    if args.tls_port is not None:
        ca, cert, key = make_test_ca(os.path.join(args.data, "tls"))
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        tls_site = web.TCPSite(runner, "127.0.0.1", args.tls_port, ssl_context=ctx, shutdown_timeout=0.5)
        await tls_site.start()
        env["COMPANION_REFSERVICE_TLS"] = f"https://127.0.0.1:{tls_site._server.sockets[0].getsockname()[1]}"
        print(f"listening on {env['COMPANION_REFSERVICE_TLS']}")
    if args.proxy_port is not None:
        proxy = await asyncio.start_server(svc.proxy_client, "127.0.0.1", args.proxy_port)
        env["COMPANION_REFSERVICE_PROXY"] = f"http://127.0.0.1:{proxy.sockets[0].getsockname()[1]}"
        print(f"proxy on {env['COMPANION_REFSERVICE_PROXY']}")
    if ca:
        print(f"test CA {ca}")
        env["COMPANION_REFSERVICE_CA"] = ca
    print(f"data {args.data}")
    print("ready", flush=True)
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, daemon=True).start()
    if args.run is None:
        await asyncio.Event().wait()
        return 0

    root_key = None
    if args.wine_root_store and ca:
        root_key, blob = wine_root_key(ca)
        wine("reg", "add", root_key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob, "/f")
        del env["COMPANION_REFSERVICE_CA"]
    try:
        child = await asyncio.create_subprocess_exec(*args.run, env=dict(os.environ, **env))
        return await child.wait()
    finally:
        if root_key:
            wine("reg", "delete", root_key, "/f")
        await runner.cleanup()
        if temp:
            shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
