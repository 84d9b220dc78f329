#!/usr/bin/env python3
"""What the tray costs a live run that sits idle:
python3 bench/tray_bench.py linux BINARY [SECONDS]
python3 bench/tray_bench.py windows BINARY.exe [SECONDS]      (under Wine)

Starts the same live run twice, on a desktop of the bench's
own (Xvfb with trayer, or a Wine virtual desktop): once with the tray, once
--headless as the baseline, one after the other. Both read an empty capture and find their
service down, so after start-up nothing but the 2 s refresh (and the
uploader's reconnect attempts, in both) runs. After a warm-up it measures
for SECONDS (default 60) the CPU time each used, and reports the tray's
extra CPU time scaled to one hour idle, the ratio of the two runs' CPU
time, and each run's resident memory (now, the part not backed by files, and
the peak).
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from desktop import Desktop, closed_port, empty_pcap  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def memory_kib(pid):
    vals = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "VmHWM", "RssAnon"):
            vals[k] = int(v.split()[0])
    return vals["VmRSS"], vals["VmHWM"], vals["RssAnon"]


def program_pid(marker):
    """The Linux process whose command line holds marker (under Wine, the
    program itself rather than its launchers)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if cmd and cmd[0].endswith((b"varnhold-companion", b"varnhold-companion.exe")) and \
                marker.encode() in b" ".join(cmd):
            return int(pid)
    return None


def main():
    platform, binary = sys.argv[1:3]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    desk = Desktop(tray_host=platform == "linux")
    procs = []
    with tempfile.TemporaryDirectory() as root:
        env = dict(desk.env, WINEDEBUG="-all")
        for var in ("HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(os.path.join(root, var.lower()), mode=0o700)
            env[var] = os.path.join(root, var.lower())
        pcap = empty_pcap(os.path.join(root, "in.pcap"))
        server = f"http://127.0.0.1:{closed_port()}"
        used, mem = {}, {}
        try:
            # One after the other: one companion per user (under Wine the
            # lock is one named mutex for the whole prefix).
            for name, extra in (("tray", []), ("headless", ["--headless"])):
                data = os.path.join(root, name)
                cmd = [binary, "--data", data, "--server", server, "--pcap", pcap, *extra]
                if platform == "windows":
                    cmd = ["wine", "explorer", f"/desktop=vcbench{os.getpid()}{name},800x600", *cmd]
                proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(proc)
                pid = Desktop.wait(lambda: program_pid(data), what=f"the {name} run")
                time.sleep(5)  # start-up done, first refreshes and reconnects behind
                start = cpu_seconds(pid)
                time.sleep(seconds)
                used[name] = cpu_seconds(pid) - start
                mem[name] = memory_kib(pid)
                os.kill(pid, 9)
                proc.wait()
        finally:
            for p in procs:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            desk.close()
    extra = max(used["tray"] - used["headless"], 0.0)
    print(f"{platform}: {seconds:.0f} s idle")
    for n in ("tray", "headless"):
        rss, hwm, anon = mem[n]
        print(f"  {n:9s} CPU {used[n]:.3f} s ({used[n] / seconds * 3600:.1f} s per hour); "
              f"RSS {rss / 1024:.1f} MiB (of it {anon / 1024:.1f} MiB not backed by files), "
              f"peak {hwm / 1024:.1f} MiB")
    ratio = used["tray"] / used["headless"] if used["headless"] > 0 else float("inf")
    print(f"  the tray's refresh: {extra / seconds * 3600:.1f} s CPU per hour idle; "
          f"tray run / headless run CPU = {ratio:.2f}")


if __name__ == "__main__":
    main()
