#!/usr/bin/env python3
"""Crash loop: the headless live run against the reference service, with
the companion (kill -9, now and then SIGTERM) and the service (kill -9)
ended at random moments while blocks and acknowledgements flow.

python3 crash_loop.py BINARY GENCAPTURE [--seconds N] [--seed S]

After every end of the companion its spool is read back: each whole record
it holds is a block the companion has handed out, and within the epoch a
sequence number must never carry two different blocks. At the end the
companion runs until the service holds every block ever seen in the spool,
each with the bytes the spool held, and the service must never have been
sent a second content for a number it had. Prints the cycles and the
violations; exits 1 when there was any.
"""
import argparse
import functools
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcaptools  # noqa: E402
import service_test  # noqa: E402
from service_test import Run, Service, wait_until  # noqa: E402


class Loop:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.run = Run(root)
        self.svc_data = os.path.join(root, "svc")
        self.svc = Service(self.svc_data)
        self.port = self.svc.port
        self.svc.control("config", {"approve_after": 1})
        self.seen = {}  # seq -> block, from every spool read-back
        self.violations = []
        self.cycles = 0
        self.service_kills = 0
        self.terms = 0
        self.captures = [pcaptools.capture(service_test.GENCAPTURE, root, 12, seed) for seed in (1, 2, 3)]

    def service_up(self):
        if self.svc is None:
            self.svc = Service(self.svc_data, self.port)
            self.svc.control("config", {"approve_after": 1})

    def read_back(self):
        for seq, block in self.run.spooled().items():
            old = self.seen.setdefault(seq, block)
            if old != block:
                self.violations.append(f"cycle {self.cycles}: seq {seq} spooled with two contents")
                self.seen[seq] = block

    def cycle(self):
        self.service_up()
        self.run.start(self.svc.url, "--pcap", "-", feed=self.rng.choice(self.captures))
        deadline = time.time() + self.rng.uniform(0.3, 8.0)
        while time.time() < deadline:
            time.sleep(0.05)
            if self.rng.random() < 0.01 and self.svc is not None:
                self.svc.stop()  # SIGKILL
                self.svc = None
                self.service_kills += 1
            elif self.svc is None and self.rng.random() < 0.05:
                self.service_up()
        if self.rng.random() < 0.1 and self.run.proc.poll() is None:
            self.run.proc.send_signal(signal.SIGTERM)  # the ordinary end of a headless run
            self.terms += 1
            try:
                self.run.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.violations.append(f"cycle {self.cycles}: SIGTERM did not end the run")
        self.run.kill()
        self.read_back()
        self.cycles += 1

    def drain(self):
        """The companion, without new traffic, until the service holds every block seen."""
        self.service_up()
        self.run.start(self.svc.url)
        epoch = self.run.epoch()
        try:
            wait_until(lambda: set(self.seen) <= set(self.svc.seqs(epoch)), timeout=180, what="every block")
        except AssertionError:
            missing = sorted(set(self.seen) - set(self.svc.seqs(epoch)))
            self.violations.append(f"{len(missing)} spooled blocks never reached the service, "
                                   f"first {missing[:5]}")
        self.run.kill()
        self.read_back()
        blocks = os.path.join(self.svc_data, "epochs", epoch)
        differ = []
        for seq, block in sorted(self.seen.items()):
            path = os.path.join(blocks, f"{seq:020d}.blk")
            if not os.path.exists(path):
                continue
            with open(path, "rb") as f:
                if f.read() != block:
                    differ.append(seq)
        if differ:
            self.violations.append(f"{len(differ)} blocks: the service holds other bytes than the spool did, "
                                   f"first {differ[:5]}")
        conflicts = self.svc.counter("conflicts")
        if conflicts:
            self.violations.append(f"the service was sent {conflicts} blocks under numbers it held with other bytes")
        log = self.run.log()
        if "upload: connected" not in log:
            self.violations.append("never connected")

    def close(self):
        self.run.kill()
        if self.svc is not None:
            self.svc.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binary")
    p.add_argument("gencapture")
    p.add_argument("--seconds", type=float, default=float(os.environ.get("COMPANION_CRASH_SECONDS", 120)))
    p.add_argument("--seed", type=int, default=int(time.time()))
    args = p.parse_args()
    service_test.BINARY, service_test.GENCAPTURE = args.binary, args.gencapture
    # Fed fast enough that a run fills (and the service drains) whole
    # spool files, so that stops also fall where the spool is empty.
    service_test.trickle = functools.partial(service_test.trickle, chunk=128 << 10)
    root = tempfile.mkdtemp(prefix="companion-crash-")
    loop = Loop(root, random.Random(args.seed))
    try:
        # Paired once; the token stays for every later cycle.
        loop.run.start(loop.svc.url)
        loop.run.wait_log(r"paired as device \d+")
        loop.run.kill()
        end = time.time() + args.seconds
        while time.time() < end:
            loop.cycle()
        loop.drain()
    finally:
        loop.close()
    print(f"crash loop (seed {args.seed}): {loop.cycles} cycles ({loop.terms} ended by SIGTERM), "
          f"{loop.service_kills} service kills, {len(loop.seen)} blocks, {len(loop.violations)} violations")
    for v in loop.violations:
        print("  " + v)
    if loop.violations:
        print(f"data left in {root}")
        return 1
    shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
