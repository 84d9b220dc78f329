#!/usr/bin/env python3
"""The Windows program file as a product: python3 resources_test.py EXE VERSION ICO WINDRES OBJDUMP.

Reads the resources back out of the built .exe with windres and checks the
version resource, the application manifest and the program icon (the same
bytes as ICO, which tools/drawicon draws with the tray icon's code), and that
the shipped file is stripped with its symbols kept beside it.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

EXE = VERSION = ICO = WINDRES = OBJDUMP = None


def resources(exe):
    """{(type, name): data} from the binary .res form of the file's resources."""
    with tempfile.TemporaryDirectory() as tmp:
        res = os.path.join(tmp, "out.res")
        subprocess.run([WINDRES, "-i", exe, "-J", "coff", "-O", "res", "-o", res], check=True)
        data = open(res, "rb").read()
    out, pos = {}, 0

    def ident(p):  # a number (0xFFFF, id) or a zero-terminated UTF-16 name
        if data[p:p + 2] == b"\xff\xff":
            return struct.unpack_from("<H", data, p + 2)[0], p + 4
        end = p
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[p:end].decode("utf-16-le"), end + 2

    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        rtype, p = ident(pos + 8)
        name, p = ident(p)
        body = data[pos + header:pos + header + size]
        if size:
            out[(rtype, name)] = body
        pos += (header + size + 3) & ~3
    return out


def sections(path):
    text = subprocess.run([OBJDUMP, "-h", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*\d+\s+(\S+)", text, re.M))


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.res = resources(EXE)

    def test_version_resource(self):
        info = self.res[(16, 1)].decode("utf-16-le", errors="replace")
        for key, value in [("ProductName", "Varnhold Companion"), ("FileDescription", "Varnhold Companion"),
                           ("ProductVersion", VERSION), ("FileVersion", VERSION)]:
            self.assertRegex(info, key + "\0+" + value + "\0", key)
        # The fixed part: VS_FIXEDFILEINFO after the "VS_VERSION_INFO" key.
        fixed = self.res[(16, 1)].find(struct.pack("<I", 0xFEEF04BD))
        ms, ls = struct.unpack_from("<II", self.res[(16, 1)], fixed + 8)
        want = [int(x) for x in VERSION.split(".")]
        self.assertEqual([ms >> 16, ms & 0xFFFF, ls >> 16], want)

    def test_manifest(self):
        manifest = self.res[(24, 1)].decode()
        for part in ['level="asInvoker"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
                     "PerMonitorV2", "true/pm", 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"']:
            self.assertIn(part, manifest)

    def test_program_icon_is_the_drawn_one(self):
        ico = open(ICO, "rb").read()
        icons = [v for (t, _), v in self.res.items() if t == 3]
        self.assertEqual(icons, [ico[22:]])
        group = self.res[(14, 1)]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((kind, count), (1, 1))
        self.assertEqual(group[6:8], b"\0\0")  # 256 x 256

    def test_stripped_with_symbols_beside(self):
        self.assertFalse({s for s in sections(EXE) if s.startswith(".debug")})
        self.assertIn(".gnu_debuglink", sections(EXE))
        self.assertIn(".debug_info", sections(EXE + ".debug"))


if __name__ == "__main__":
    EXE, VERSION, ICO, WINDRES, OBJDUMP = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
