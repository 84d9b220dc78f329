"""A desktop of the test's own for the tray: an X server (Xvfb) on a free
display with a notification-area host (trayer) for the Linux build, or a
Wine virtual desktop, whose taskbar holds the notification area, for the
Windows build. Everything it starts it ends again, by process id."""
import os
import subprocess
import time

DEVNULL = subprocess.DEVNULL


class Desktop:
    def __init__(self, size=(800, 600), tray_host=True):
        self.size = size
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size[0]}x{size[1]}x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stdout=DEVNULL, stderr=DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.host = None
        if tray_host:
            self.host = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                 "--SetDockType", "true", "--transparent", "false", "--tint", "0x2b2f36"],
                env=self.env, stdout=DEVNULL, stderr=DEVNULL)
            self.wait(lambda: self.windows("--class", "trayer"), what="the tray host")

    def xdotool(self, *args, check=True):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"xdotool {args}: {r.stderr.strip()}")
        return r.stdout

    def windows(self, *match):
        """Ids of the visible windows that match (xdotool search terms)."""
        out = self.xdotool("search", "--onlyvisible", *match, check=False)
        return [int(x) for x in out.split()]

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        vals = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            k, _, v = line.partition("=")
            vals[k] = int(v) if v.lstrip("-").isdigit() else v
        return vals["X"], vals["Y"], vals["WIDTH"], vals["HEIGHT"]

    def click(self, x, y, button=1):
        self.xdotool("mousemove", x, y, "click", button)

    def screenshot(self, path, crop=None):
        """The whole screen, or crop = (x, y, width, height) of it, as PNG."""
        args = ["import", "-display", self.display, "-window", "root"]
        if crop:
            x, y, w, h = crop
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        subprocess.run(args + [path], check=True, env=self.env)

    @staticmethod
    def wait(pred, timeout=30, what="condition"):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = pred()
            if v:
                return v
            time.sleep(0.1)
        raise TimeoutError(f"timed out waiting for {what}")

    def close(self):
        for p in (self.host, self.xvfb):
            if p and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def empty_pcap(path):
    """A capture file without packets: the live run reads it and goes on."""
    import struct
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    return path


def closed_port():
    """A port on 127.0.0.1 that nothing listens on: a service that is down."""
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
