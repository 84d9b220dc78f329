#!/usr/bin/env python3
"""Command-line behaviour of the real binary: python3 cli_test.py BINARY [EMULATOR]."""
import subprocess
import sys
import unittest

BINARY = None
EMULATOR = []


def run(*args, stdin=None):
    return subprocess.run(EMULATOR + [BINARY, *args], input=stdin, capture_output=True, timeout=120)


class Version(unittest.TestCase):
    def test_version_wins_over_everything(self):
        r = run("--version", "--out-pcap", "x.pcap")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"0.1.0\n", b""))


if __name__ == "__main__":
    BINARY = sys.argv[1]
    EMULATOR = sys.argv[2:]
    unittest.main(argv=[sys.argv[0], "-v"])
