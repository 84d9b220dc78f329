#!/usr/bin/env python3
"""The tray on a real desktop of the test's own:
python3 tray_desktop_test.py linux BINARY UNIT-TESTS
python3 tray_desktop_test.py windows BINARY.exe UNIT-TESTS.exe   (under Wine)

Linux: an X server with a tray host (trayer); the toolkit's own test reads
the menu a real click opened, and the real program shows its icon, opens
its menu on a right click and ends on "Beenden" chosen from it.
Windows: a Wine virtual desktop; the toolkit's own test reads the popup
menu and sends the close message, and the real program ends on the close
message that taskkill (without /f) sends.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Desktop, closed_port, empty_pcap  # noqa: E402

PLATFORM = BINARY = UNIT = None
DESKTOPS = iter(range(1000))
PREFIX = None  # the Windows runs' Wine prefix


def setUpModule():
    """Windows: a Wine prefix of this test run's own. The program's
    single-instance lock is one named mutex per prefix, so a companion
    started here must not meet those of tests running beside it."""
    global PREFIX
    if PLATFORM != "windows":
        return
    PREFIX = tempfile.mkdtemp(prefix="companion-tray-wine-")
    env = dict(os.environ, WINEDEBUG="-all", WINEPREFIX=PREFIX)
    env.pop("DISPLAY", None)
    subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)


def tearDownModule():
    if PREFIX:
        env = dict(os.environ, WINEPREFIX=PREFIX)
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(PREFIX, ignore_errors=True)


class TrayDesktop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.desk = Desktop(tray_host=PLATFORM == "linux")
        self.env = dict(self.desk.env, COMPANION_DESKTOP_TESTS="1", WINEDEBUG="-all")
        if PREFIX:
            self.env["WINEPREFIX"] = PREFIX
        for var in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            path = os.path.join(self.root, var.lower())
            os.makedirs(path, mode=0o700)
            self.env[var] = path
        self.procs = []
        # Every Wine program of a test runs in a virtual desktop of its own
        # on this test's X server: one left on another server (or Wine's
        # default desktop started with one) breaks once that server ends.
        self.wine_desktop = f"/desktop=vctray{os.getpid()}-{next(DESKTOPS)},800x600"

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.desk.close()
        self.tmp.cleanup()

    def wine(self, *args):
        """A program inside a Wine virtual desktop on our X server."""
        return ["wine", "explorer", self.wine_desktop, *args]

    def start(self):
        """The live run with a tray, reading an empty capture, its service down."""
        args = [BINARY, "--data", os.path.join(self.root, "data"), "--server",
                f"http://127.0.0.1:{closed_port()}", "--pcap", empty_pcap(os.path.join(self.root, "in.pcap"))]
        p = subprocess.Popen(self.wine(*args) if PLATFORM == "windows" else args, env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def log(self):
        try:
            with open(os.path.join(self.root, "data", "companion.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def icon(self):
        """Where the program's icon is: its one small window, once the tray
        host has embedded it (away from the screen's origin)."""
        for win in self.desk.windows("--classname", "varnhold-companion"):
            x, y, w, h = self.desk.geometry(win)
            if w <= 64 and (x, y) != (0, 0):
                return x, y, w, h
        return None

    def test_toolkit_on_the_desktop(self):
        suite = "QtTrayDesktop*" if PLATFORM == "linux" else "*WinTrayDesktop*"
        cmd = [UNIT, f"--gtest_filter={suite}"]
        r = subprocess.run(self.wine(*cmd) if PLATFORM == "windows" else cmd, env=self.env,
                           capture_output=True, text=True, timeout=120)
        self.assertIn("[  PASSED  ]", r.stdout, r.stdout + r.stderr)
        self.assertNotIn("FAILED", r.stdout, r.stdout)
        self.assertNotIn("SKIPPED", r.stdout, r.stdout)

    def test_program_icon_menu_and_beenden(self):
        if PLATFORM != "linux":
            self.skipTest("a tray host of its own")
        p = self.start()
        x, y, w, h = self.desk.wait(self.icon, what="the tray icon")
        # A right click opens the menu; one lost under load is repeated.
        for _ in range(5):
            self.desk.click(x + w // 2, y + h // 2, button=3)
            try:
                self.desk.wait(lambda: len(self.desk.windows("--classname", "varnhold-companion")) > 1,
                               timeout=3, what="the menu")
                break
            except TimeoutError:
                pass
        # Up from no selection selects the last entry, "Beenden".
        self.desk.xdotool("key", "Up", "Return")
        self.assertEqual(p.wait(timeout=15), 0)

    def test_program_ends_on_the_close_message(self):
        if PLATFORM != "windows":
            self.skipTest("the close message of taskkill")
        self.start()
        Desktop.wait(lambda: "Varnhold Companion" in self.log(), timeout=60, what="the start-up log line")

        def pid():
            # Wine's tasklist lists nothing; its wmic answers in UTF-16.
            out = subprocess.run(self.wine("wmic", "process", "get", "name,processid"), env=self.env,
                                 capture_output=True, timeout=60).stdout.decode("utf-16", errors="replace")
            rows = [line.split() for line in out.splitlines()]
            return next((r[1] for r in rows if len(r) == 2 and r[0].lower() == "varnhold-companion.exe"), None)

        win_pid = Desktop.wait(pid, what="the program in the task list")
        # Without /f: a close message to the program's windows (taskkill sees
        # the windows of its own desktop only).
        subprocess.run(self.wine("taskkill", "/pid", win_pid), env=self.env, capture_output=True, timeout=60)
        Desktop.wait(lambda: pid() is None, timeout=30, what="the program to end")


if __name__ == "__main__":
    PLATFORM, BINARY, UNIT = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
