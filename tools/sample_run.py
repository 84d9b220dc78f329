#!/usr/bin/env python3
"""The companion's main job on one machine: the reference service, the
companion recording a capture file headless against it, and the capture the
service received.

    sample_run.py BINARY CAPTURE OUTDIR

Starts tools/refservice on 127.0.0.1, runs the companion with a fresh data
directory until the service has acknowledged every block it spooled, then
asks the service to write what it received as a pcap file and prints where
it lies. Ends both processes it started."""
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pcaptools  # noqa: E402

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def control(url, what, arg=None):
    req = urllib.request.Request(f"{url}/_control/{what}", data=json.dumps(arg or {}).encode(),
                                 headers={"Content-Type": "application/json"})
    with OPENER.open(req, timeout=30) as r:
        return json.load(r)


def wait(cond, what, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return
        time.sleep(0.1)
    sys.exit(f"sample run: timed out waiting for {what}")


def main():
    binary, capture, out = sys.argv[1:4]
    for sub in ("service", "data", "home"):
        shutil.rmtree(os.path.join(out, sub), ignore_errors=True)
    data, home = os.path.join(out, "data"), os.path.join(out, "home")
    os.makedirs(home, mode=0o700)
    svc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "refservice", "refservice.py"),
                            "--data", os.path.join(out, "service"), "--port", "0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    companion = None
    try:
        url = svc.stdout.readline().split()[-1]
        # A private home: the run's key, autostart entry and lock stay out of the user's own.
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        companion = subprocess.Popen([binary, "--headless", "--server", url, "--data", data,
                                      "--pcap", capture, "--realtime"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        log = os.path.join(data, "companion.log")

        def logged(text):
            return os.path.exists(log) and text in open(log, encoding="utf-8").read()

        wait(lambda: logged("paired as device"), "the pairing")
        wait(lambda: logged("pcap input ended"), "the end of the capture")
        time.sleep(1.5)  # the last idle releases and cut
        with open(os.path.join(data, "state.json")) as f:
            epoch = json.load(f)["epoch"]
        spooled = sorted(seq for f in pcaptools.spool_files(os.path.join(data, "spool"))
                         for seq, _ in pcaptools.spool_records(f)[0])

        def acknowledged():
            held = control(url, "state")["epochs"].get(epoch, {}).get("seqs", [])
            return spooled and set(spooled) <= set(held)

        wait(acknowledged, "every block to be acknowledged")
        received = control(url, "pcap", {"epoch": epoch, "path": os.path.join(out, "received.pcap")})["path"]
        print(f"service:  {url} acknowledged blocks {spooled[0]}..{spooled[-1]} of epoch {epoch}")
        print(f"received: {received}")
        print(f"log:      {log}")
    finally:
        for p in (companion, svc):
            if p and p.poll() is None:
                p.kill()
                p.wait(timeout=30)


if __name__ == "__main__":
    main()
