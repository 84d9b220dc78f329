#!/usr/bin/env python3
"""Live capture by the real binary, headless, on veth pairs inside network
namespaces the test makes and deletes (needs root; skips otherwise):
python3 capture_test.py BINARY [EMULATOR] [-- UNITTEST-ARGS].

The companion runs in a "client" namespace with the reference service on
that namespace's 127.0.0.1; game servers listen in a "server" namespace
at the other end of a veth pair. A capture of the same traffic, taken at
the same time with libpcap, is scrubbed by the offline run and compared
with what reached the service. With the emulator "wine" the Windows build
captures through Wine's wpcap.dll: its own wineserver runs inside the
client namespace, on a prefix the test run makes for itself.

The capture polls the adapters every 15 s; the adapter tests wait for
those polls.
"""
import ctypes
import glob
import json
import os
import random
import re
import select
import shutil
import signal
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
PY = "/usr/bin/python3"
BINARY = None
EMULATOR = []
POLL = 15
FILTER = b"tcp and (port 47300 or port 48000 or port 48001)"
USER = b"wanderer_17"
MD5 = b"9b1c4e0a7d3f58e26c0b4a91f3e7d2a6"
CLIENT_IP, SERVER_IP = "10.77.0.1", "10.77.0.2"
CONNECTED = r"upload: connected as device (\d+), server wants seq (\d+)"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
_names = iter(range(1000))


def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Net:
    """A client and a server namespace, named uniquely for this process."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}x{next(_names)}"
        self.client, self.server = f"vcapc{tag}", f"vcaps{tag}"
        self.procs = []
        for ns in (self.client, self.server):
            sh("ip", "netns", "add", ns)
            self.ip(ns, "link", "set", "lo", "up")

    def ip(self, ns, *args):
        sh("ip", "-n", ns, *args)

    def veth(self, name, addr=None, addr6=None, up=True, peer_addr=None, peer_addr6=None):
        """An adapter name in the client namespace whose peer is in the server namespace."""
        peer = "p" + name
        self.ip(self.client, "link", "add", name, "type", "veth", "peer", "name", peer,
                "netns", self.server)
        for ns, dev, a, a6 in ((self.client, name, addr, addr6), (self.server, peer, peer_addr, peer_addr6)):
            if a:
                self.ip(ns, "addr", "add", a + "/24", "dev", dev)
            if a6:
                self.ip(ns, "-6", "addr", "add", a6 + "/64", "dev", dev, "nodad")
            if up:
                self.ip(ns, "link", "set", dev, "up")

    def run(self, ns, args, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + args, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        for ns in (self.client, self.server):
            sh("ip", "netns", "del", ns, check=False)


class Wine:
    """A wineserver of its own inside the client namespace: the server
    creates the program's sockets and lists its adapters. The prefix is
    the test run's own, so that no other wineserver serves it."""

    @staticmethod
    def make_prefix():
        prefix = tempfile.mkdtemp(prefix="companion-capture-wine-")
        env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=prefix)
        subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        return prefix

    def __init__(self, net, prefix):
        self.env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=prefix)
        self.net = net
        self.cmd(["wineserver", "-p"])
        self.cmd(["wine", "cmd", "/c", "exit"])

    def cmd(self, args):
        subprocess.run(["ip", "netns", "exec", self.net.client] + args, env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)


class Service:
    """The reference service on the client namespace's 127.0.0.1."""

    def __init__(self, net, data):
        self.net = net
        self.proc = net.run(net.client, [PY, SERVICE, "--data", data, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().split()
        while self.proc.stdout.readline().strip() != "ready":
            pass
        self.url = first[-1]
        self.control("config", {"approve_after": 1})

    def control(self, what, arg=None):
        # The service is reachable from inside its namespace only.
        body = json.dumps(arg or {})
        out = subprocess.run(["ip", "netns", "exec", self.net.client, PY, "-c",
                              "import sys,urllib.request as u;"
                              "o=u.build_opener(u.ProxyHandler({}));"
                              "r=u.Request(sys.argv[1],data=sys.argv[2].encode(),"
                              "headers={'Content-Type':'application/json'});"
                              "print(o.open(r,timeout=30).read().decode())",
                              f"{self.url}/_control/{what}", body],
                             check=True, capture_output=True, text=True)
        return json.loads(out.stdout)


class Companion:
    """The real binary, headless, in the client namespace."""

    def __init__(self, net, root, server, env=None, prefix=()):
        self.data = os.path.join(root, "data")
        self.env = dict(env or os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"),
                         ("XDG_RUNTIME_DIR", "run"), ("XDG_DATA_HOME", "share")):
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            self.env[var] = path
        self.proc = net.run(net.client, list(prefix) + EMULATOR + [BINARY, "--headless", "--data", self.data,
                                                                    "--server", server],
                            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def log(self):
        return pcaptools.companion_log(self.data)

    def wait_log(self, pattern, count=1, timeout=60):
        return pcaptools.wait_log(self.data, pattern, count, timeout)

    def epoch(self):
        return pcaptools.companion_state(self.data)["epoch"]


def server_port(key):
    """The game server's port of a stream key (src, sport, dst, dport)."""
    return key[1] if key[0] == socket.inet_aton(SERVER_IP) else key[3]


def opened(name):
    """The log line of an adapter opened (by its display name)."""
    return r"capture: " + re.escape(name) + r" \([^)]*\), link type 1\n"


# --- helpers run as processes of their own inside a namespace -------------

def login_message(rng, prefix=b"MSG0"):
    """The login structure; the login server (47300) gets it behind "MSG0"."""
    head = (100).to_bytes(4, "little") + (7).to_bytes(2, "little") + (2318).to_bytes(2, "little") \
        + rng.randbytes(4)
    return prefix + head + USER.ljust(32, b"\0") + MD5 + b"1.4.2\0de_DE\0" + rng.randbytes(12)


def serve(addr, ports):
    """Game servers: login ports answer the first message, the others echo."""
    def conn(c, port):
        with c:
            first = True
            while data := c.recv(65536):
                if port in (47300, 48000):
                    if first:
                        c.sendall(b"MSG1\0\0\0\0" + bytes(16) + f"{addr}:48001".encode())
                    first = False
                else:
                    c.sendall(data)

    def listen(port):
        s = socket.create_server((addr, port))
        while True:
            c, _ = s.accept()
            threading.Thread(target=conn, args=(c, port), daemon=True).start()

    for p in ports:
        threading.Thread(target=listen, args=(p,), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


def play(server, seed):
    """A player's session against server: logins on both login ports, game
    traffic on 48001 with the user name in it, and traffic on another port
    and on the loopback that must not be recorded."""
    rng = random.Random(seed)

    def session(host, port, chunks):
        with socket.create_connection((host, port), timeout=30) as c:
            for chunk in chunks:
                c.sendall(chunk)
                got = 0
                if port in (47300, 48000):
                    c.recv(65536)
                    continue
                while got < len(chunk):
                    got += len(c.recv(65536))
                # At a game's pace (a few Mbit/s at most): a busy machine
                # must not make either capture drop frames.
                time.sleep(0.002)
            c.shutdown(socket.SHUT_WR)
            while c.recv(65536):
                pass

    session(server, 47300, [login_message(rng)])
    session(server, 48000, [login_message(rng, b"")])
    game = [b"MSG2" + rng.randbytes(16) + USER]
    for i in range(400):
        game.append(rng.randbytes(rng.choice([40, 200, 1400, 3000])))
        if i % 50 == 0:
            game.append(b"chat: hello from " + USER + b" and " + MD5)
    session(server, 48001, game)
    session(server, 5555, [b"not the game " * 50])
    # The loopback adapter is never captured.
    lo = socket.create_server(("127.0.0.1", 48001))

    def echo_once():
        c, _ = lo.accept()
        with c:
            c.sendall(c.recv(100))

    threading.Thread(target=echo_once, daemon=True).start()
    session("127.0.0.1", 48001, [b"loopback " + USER])


def record(adapter, out):
    """Captures adapter with libpcap and the game's filter into out until
    standard input closes; then prints the driver's drop count."""
    lib = ctypes.CDLL("libpcap.so.0.8")
    lib.pcap_create.restype = ctypes.c_void_p
    lib.pcap_dump_open.restype = ctypes.c_void_p
    for f in ("pcap_set_snaplen", "pcap_set_immediate_mode", "pcap_set_buffer_size", "pcap_activate",
              "pcap_setfilter", "pcap_setnonblock", "pcap_get_selectable_fd", "pcap_dispatch"):
        getattr(lib, f).argtypes = None
    err = ctypes.create_string_buffer(512)
    h = ctypes.c_void_p(lib.pcap_create(adapter.encode(), err))
    lib.pcap_set_snaplen(h, 262144)
    lib.pcap_set_immediate_mode(h, 1)
    lib.pcap_set_buffer_size(h, 8 << 20)
    assert lib.pcap_activate(h) == 0
    prog = ctypes.create_string_buffer(64)
    assert lib.pcap_compile(h, prog, FILTER, 1, ctypes.c_uint32(0xffffffff)) == 0
    assert lib.pcap_setfilter(h, prog) == 0
    lib.pcap_setnonblock(h, 1, err)
    dumper = ctypes.c_void_p(lib.pcap_dump_open(h, out.encode()))
    fd = lib.pcap_get_selectable_fd(h)
    dump = ctypes.cast(lib.pcap_dump, ctypes.c_void_p)
    print("ready", flush=True)
    while True:
        ready, _, _ = select.select([fd, sys.stdin], [], [], 0.1)
        lib.pcap_dispatch(h, -1, dump, dumper)
        if sys.stdin in ready and not sys.stdin.read(1):
            break
    lib.pcap_dispatch(h, -1, dump, dumper)
    lib.pcap_dump_close(dumper)
    stat = (ctypes.c_uint * 3)()
    lib.pcap_stats(h, stat)
    print("drops", stat[1], flush=True)


def helper(net, ns, *args):
    return net.run(ns, [PY, os.path.abspath(__file__), "--helper", *args],
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


# --- the tests --------------------------------------------------------------

@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class LiveCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine_prefix = Wine.make_prefix() if EMULATOR else None

    @classmethod
    def tearDownClass(cls):
        if cls.wine_prefix:
            shutil.rmtree(cls.wine_prefix, ignore_errors=True)

    def setUp(self):
        # Cleanups run also when a later step of setUp fails, last first.
        self.tmp = tempfile.mkdtemp(prefix="companion-capture-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.chmod(self.tmp, 0o755)
        self.net = Net()
        self.addCleanup(self.net.close)  # ends the companion and the helpers
        self.wine = None
        if EMULATOR:
            self.wine = Wine(self.net, self.wine_prefix)
            self.addCleanup(self.wine.close)
        self.env = self.wine.env if self.wine else None

    def companion(self, server="http://127.0.0.1:9", prefix=()):
        return Companion(self.net, self.tmp, server, self.env, prefix)

    def test_what_the_service_receives_equals_the_offline_run_of_the_same_traffic(self):
        self.net.veth("game0", CLIENT_IP, peer_addr=SERVER_IP)
        servers = helper(self.net, self.net.server, "serve", SERVER_IP, "47300,48000,48001,5555")
        self.assertEqual(servers.stdout.readline().strip(), "ready")
        svc = Service(self.net, os.path.join(self.tmp, "svc"))
        run = self.companion(svc.url)
        run.wait_log(opened("game0"))
        run.wait_log(CONNECTED, timeout=90)
        ref = os.path.join(self.tmp, "reference.pcap")
        recorder = helper(self.net, self.net.client, "record", "game0", ref)
        self.assertEqual(recorder.stdout.readline().strip(), "ready")

        player = helper(self.net, self.net.client, "play", SERVER_IP, "9")
        self.assertEqual(player.wait(timeout=120), 0)
        time.sleep(0.5)
        recorder.stdin.close()
        self.assertEqual(recorder.wait(timeout=30), 0)

        want = pcaptools.offline_streams(EMULATOR + [BINARY], ref, os.path.join(self.tmp, "offline.pcap"))
        self.assertEqual({server_port(k) for k in want}, {47300, 48000, 48001})
        epoch = run.epoch()
        got = {}

        def arrived():
            nonlocal got
            if not svc.control("state")["epochs"].get(epoch):
                return False
            out = svc.control("pcap", {"epoch": epoch})["path"]
            got = pcaptools.streams(p for _, _, p in pcaptools.pcap_records(out)[1])
            return all(k in got and len(want[k]) - len(got[k]) <= 31 for k in want)

        deadline = time.time() + 60
        while not arrived() and time.time() < deadline:
            time.sleep(1)
        for key, data in want.items():
            self.assertIn(key, got)
        pcaptools.assert_prefix_streams(self, got, want, slack=31)
        self.assertGreater(sum(len(d) for d in got.values()), 400_000)
        # Credentials blanked, the player's address replaced, nothing else recorded.
        everything = b"".join(bytes(d) for d in got.values())
        self.assertNotIn(USER, everything)
        self.assertNotIn(MD5, everything)
        client = socket.inet_aton("10.0.0.2")
        for src, sport, dst, dport in got:
            self.assertIn(client, (src, dst))
            self.assertNotIn(socket.inet_aton(CLIENT_IP), (src, dst))
        self.assertEqual({server_port(k) for k in got}, {47300, 48000, 48001})
        self.assertEqual(len(re.findall("login connection: recognized", run.log())), 2, run.log())
        self.assertNotRegex(run.log(), opened("lo"))

    def test_adapters_come_and_go(self):
        # At the start: the loopback, an adapter with IPv6 addresses only,
        # and one that is down and cannot be opened.
        self.net.veth("six0", addr6="fd00::1", peer_addr6="fd00::2")
        self.net.veth("down0", "10.78.0.1", up=False)
        run = self.companion()
        run.wait_log(r"Varnhold Companion ")
        time.sleep(2)
        self.net.veth("late0", CLIENT_IP)  # after the first poll
        run.wait_log(opened("late0"), timeout=POLL + 5)

        self.net.ip(self.net.client, "link", "del", "late0")
        run.wait_log(r"capture late0 stopped: Read Error\n", timeout=10)
        self.net.veth("late0", CLIENT_IP)
        self.net.ip(self.net.client, "link", "set", "down0", "up")  # tried again at every poll
        run.wait_log(opened("late0"), count=2, timeout=POLL + 5)
        run.wait_log(opened("down0"), timeout=POLL + 5)

        log = run.log()
        self.assertEqual(len(re.findall(r".*down0.*", log)), 1, log)  # failing is not logged
        self.assertNotIn("six0", log)
        self.assertNotRegex(log, opened("lo"))

    def test_without_the_right_to_capture_the_log_says_how_to_grant_it(self):
        if EMULATOR:
            self.skipTest("the right to capture is a Linux capability")
        self.net.veth("game0", CLIENT_IP)
        run = self.companion(prefix=["setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                                     "--bounding-set=-net_raw,-net_admin", "--"])
        hint = run.wait_log(r"capture: no permission to capture; grant the program the capabilities "
                            r"with: sudo setcap cap_net_raw,cap_net_admin=eip (\S+)\n")
        self.assertEqual(os.path.realpath(hint[0]), os.path.realpath(BINARY))
        time.sleep(1)
        self.assertNotRegex(run.log(), opened("game0"))

    def test_without_the_library_nothing_is_opened_until_it_is_there(self):
        self.net.veth("game0", CLIENT_IP)
        if EMULATOR:
            # Disables the builtin wpcap.dll: loading fails as without Npcap.
            override = [r"HKCU\Software\Wine\DllOverrides", "/v", "wpcap"]
            self.wine.cmd(["wine", "reg", "add", *override, "/d", "", "/f"])
            try:
                run = self.companion()
                run.wait_log(r"Varnhold Companion ")
                time.sleep(3)
                self.assertNotRegex(run.log(), opened("game0"))
            finally:
                self.wine.cmd(["wine", "reg", "delete", *override, "/f"])
        else:
            # The library's files covered by an empty one, in a mount
            # namespace of the companion's own; uncovered again later.
            libs = sorted({os.path.realpath(p) for d in ("/usr/lib", "/lib")
                           for p in glob.glob(f"{d}/*/libpcap.so.*")})
            self.assertTrue(libs)
            empty = os.path.join(self.tmp, "empty.so")
            open(empty, "w").close()
            cover = " && ".join(f"mount --bind {empty} {lib}" for lib in libs)
            run = self.companion(prefix=["unshare", "-m", "--propagation", "private", "sh", "-c",
                                         cover + ' && exec "$0" "$@"'])
            run.wait_log(r"Varnhold Companion ")
            time.sleep(3)
            self.assertNotRegex(run.log(), opened("game0"))
            for lib in libs:
                sh("nsenter", "-t", str(run.proc.pid), "-m", "umount", lib)
        run.wait_log(opened("game0"), timeout=POLL + 5)


def main():
    global BINARY, EMULATOR
    if len(sys.argv) > 2 and sys.argv[1] == "--helper":
        what, args = sys.argv[2], sys.argv[3:]
        if what == "serve":
            serve(args[0], [int(p) for p in args[1].split(",")])
        elif what == "play":
            play(args[0], int(args[1]))
        elif what == "record":
            record(args[0], args[1])
        return
    rest = sys.argv[1:]
    if "--" in rest:
        i = rest.index("--")
        rest, sys.argv[1:] = rest[:i], rest[i + 1:]
    else:
        sys.argv[1:] = []
    BINARY = os.path.abspath(rest[0])
    EMULATOR = rest[1:]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
