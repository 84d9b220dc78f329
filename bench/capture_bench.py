#!/usr/bin/env python3
"""Live capture under load: /usr/bin/python3 bench/capture_bench.py BINARY
[--rates MBIT,...] [--seconds S] [--streams N] [--gso BYTES].

On a veth pair between two network namespaces made here (needs root), a
game server sends port-48001 traffic at a fixed total rate over N
connections to a client, in segments of at most --gso bytes (1448 by
default: frames of wire size, as a network card without receive offloads
hands them on). At each rate two captures of the same adapter run side by
side on the same traffic:

- the real binary, headless with an unreachable service, recording into
  its spool;
- the baseline: libpcap alone with the same settings and filter, writing
  every frame to a pcap file (no decoding, reassembly, scrubbing or
  compression); its file is scrubbed afterwards by the offline run.

Reported per rate: what the client received; the payload bytes in the
companion's spool and in the offline run of the baseline's file (each
may miss what its own socket dropped, and what TCP retransmitted after a
drop on the link, which a passive capture skips as a hole); the drop
counters of both sockets (the companion's reader logs its own when its
adapter is deleted at the end); CPU seconds per GB recorded of both; the
companion's RSS (median while recording, and the peak) and the busiest
threads' load.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import capture_test  # noqa: E402
import pcaptools  # noqa: E402

CLIENT_IP, SERVER_IP = capture_test.CLIENT_IP, capture_test.SERVER_IP
TICKS = os.sysconf("SC_CLK_TCK")
GREETING = b"MSG2 hello"


def send_at(rate_mbit, seconds, streams):
    """Server side: accepts streams connections to 48001 and sends on each
    at its share of the rate for seconds, then closes."""
    s = socket.create_server((SERVER_IP, 48001))
    print("ready", flush=True)
    per_sec = rate_mbit * 1e6 / 8 / streams

    def one(c):
        c.recv(100)  # the greeting; unread, it would turn the close into a reset
        chunk = os.urandom(16 << 10)
        start = time.monotonic()
        sent = 0
        while (now := time.monotonic()) - start < seconds:
            due = (now - start) * per_sec
            if sent < due:
                c.sendall(chunk)
                sent += len(chunk)
            else:
                time.sleep(min(0.001, (sent - due) / per_sec))
        c.close()

    threads = [threading.Thread(target=one, args=(s.accept()[0],)) for _ in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def receive(streams):
    """Client side: reads everything from each connection; prints the byte count."""
    total = [0] * streams

    def one(i):
        c = socket.create_connection((SERVER_IP, 48001), timeout=60)
        c.sendall(GREETING)
        while data := c.recv(1 << 20):
            total[i] += len(data)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(streams)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sum(total), flush=True)


def cpu_seconds(path):
    with open(f"/proc/{path}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_cpu(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = cpu_seconds(f"{pid}/task/{tid}")
        except FileNotFoundError:
            pass
    return out


def rss_mib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def payload_bytes(packets):
    n = 0
    for p in packets:
        ihl = (p[0] & 15) * 4
        n += len(p) - ihl - (p[ihl + 12] >> 4) * 4
    return n


def spooled_packets(data):
    for f in pcaptools.spool_files(os.path.join(data, "spool")):
        for _, block in pcaptools.spool_records(f)[0]:
            for _, _, p in pcaptools.block_records(block):
                yield p


def one_run(binary, rate, seconds, streams, gso):
    net = capture_test.Net()
    tmp = tempfile.mkdtemp(prefix="companion-capbench-")
    helper = [sys.executable, os.path.abspath(__file__), "--helper"]
    try:
        net.veth("game0", CLIENT_IP, peer_addr=SERVER_IP)
        net.ip(net.server, "link", "set", "pgame0", "gso_max_size", str(gso))
        run = capture_test.Companion(net, tmp, "http://127.0.0.1:9")
        run.wait_log(capture_test.opened("game0"))
        ref = os.path.join(tmp, "baseline.pcap")
        base = net.run(net.client, helper + ["record", "game0", ref], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
        assert base.stdout.readline().strip() == "ready"
        server = net.run(net.server, helper + ["send", str(rate), str(seconds), str(streams)],
                         stdout=subprocess.PIPE, text=True)
        assert server.stdout.readline().strip() == "ready"
        # ip netns exec runs each program in its own process.
        cpu0 = {p: cpu_seconds(p.pid) for p in (run.proc, base)}
        threads0 = thread_cpu(run.proc.pid)
        client = net.run(net.client, helper + ["receive", str(streams)], stdout=subprocess.PIPE, text=True)
        rss = []
        t0 = time.monotonic()
        while client.poll() is None:
            if time.monotonic() - t0 > seconds / 2:
                rss.append(rss_mib(run.proc.pid))
            time.sleep(0.25)
        elapsed = time.monotonic() - t0
        sent = int(client.stdout.read()) + streams * len(GREETING)
        time.sleep(2.0)  # idle release and the last cut
        cpu = {p: cpu_seconds(p.pid) - cpu0[p] for p in cpu0}
        threads = thread_cpu(run.proc.pid)
        busiest = sorted((threads[t] - threads0.get(t, 0) for t in threads), reverse=True)[:3]
        hwm = rss_mib(run.proc.pid, "VmHWM")

        net.ip(net.client, "link", "del", "game0")  # ends the reader, which logs its socket's drops
        base.stdin.close()
        base_drops = int(base.stdout.readline().split()[1])
        base.wait(timeout=30)
        time.sleep(0.5)
        drops = sum(int(x) for x in re.findall(r"the driver dropped (\d+) packets", run.log()))
        got = payload_bytes(spooled_packets(run.data))
        offline = sum(len(d) for d in pcaptools.offline_streams(
            [binary], ref, os.path.join(tmp, "offline.pcap")).values())
        return dict(achieved=sent * 8 / elapsed / 1e6, sent=sent, got=got, offline=offline, drops=drops,
                    base_drops=base_drops, cpu_per_gb=cpu[run.proc] / (got / 1e9),
                    base_cpu_per_gb=cpu[base] / (got / 1e9), rss=statistics.median(rss) if rss else 0,
                    hwm=hwm, threads=[b / elapsed for b in busiest])
    finally:
        net.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--helper":
        what, args = sys.argv[2], sys.argv[3:]
        if what == "send":
            send_at(float(args[0]), float(args[1]), int(args[2]))
        elif what == "receive":
            receive(int(args[0]))
        elif what == "record":
            capture_test.record(args[0], args[1])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--rates", default="100,400,1000")
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--streams", type=int, default=2)
    ap.add_argument("--gso", type=int, default=1448)
    a = ap.parse_args()
    capture_test.BINARY = os.path.abspath(a.binary)
    print(f"{'rate':>5} {'achieved':>8} {'sent MB':>8} {'spooled':>8} {'baseline':>8} {'drops':>5} "
          f"{'b.drops':>7} {'cpu s/GB':>8} {'b.cpu':>6} {'ratio':>5} {'rss MiB':>7} {'peak':>6}  "
          f"busiest threads (share of a core)")
    for rate in (float(r) for r in a.rates.split(",")):
        r = one_run(capture_test.BINARY, rate, a.seconds, a.streams, a.gso)
        print(f"{rate:5.0f} {r['achieved']:8.1f} {r['sent'] / 1e6:8.2f} {r['got'] / 1e6:8.2f} "
              f"{r['offline'] / 1e6:8.2f} {r['drops']:5d} {r['base_drops']:7d} {r['cpu_per_gb']:8.2f} "
              f"{r['base_cpu_per_gb']:6.2f} {r['cpu_per_gb'] / r['base_cpu_per_gb']:5.2f} {r['rss']:7.1f} "
              f"{r['hwm']:6.1f}  " + " ".join(f"{t:.0%}" for t in r["threads"]), flush=True)


if __name__ == "__main__":
    main()
