#!/usr/bin/env python3
"""The payload step: what it makes, what its stream check refuses, and the
kernel sizes it refuses.  Usage: make_payload_test.py IMAGE.elf (the built
image, whose KERNEL_ROOM symbol is the room the build gives the step)."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import elf32  # noqa: E402
import make_payload  # noqa: E402

SCRIPT = os.path.join(TOOLS, "make_payload.py")
KERNEL_ROOM = elf32.Elf(sys.argv[1]).sym("KERNEL_ROOM")


def dictionary_size(byte):
    """The dictionary size that an LZMA2 property byte stands for."""
    return (2 | (byte & 1)) << (byte // 2 + 11)


def kernel_bytes(n):
    # ARM-looking words (BL instructions) with some variety.
    words = [0xEB000000 | (i * 2654435761 & 0xFFFFFF) for i in range(n // 4)]
    return struct.pack("<%dI" % len(words), *words)[:n].ljust(n, b"\0")


class MakePayload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.kernel = os.path.join(self.dir.name, "kernel.bin")
        with open(self.kernel, "wb") as f:
            f.write(kernel_bytes(300000))

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, *extra, kernel=None):
        out = os.path.join(self.dir.name, "out.payload")
        proc = subprocess.run([sys.executable, SCRIPT, "--kernel", kernel or self.kernel,
                               "--out", out, "--room", str(KERNEL_ROOM)] + list(extra),
                              capture_output=True, text=True)
        data = None
        if proc.returncode == 0:
            with open(out, "rb") as f:
                data = f.read()
        return proc, data

    def xz(self, *args):
        with open(self.kernel, "rb") as f:
            return subprocess.run(["xz", "--stdout"] + list(args), stdin=f,
                                  stdout=subprocess.PIPE, check=True).stdout

    def test_payload_is_the_stream_then_the_size(self):
        proc, data = self.run_tool()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        size = os.path.getsize(self.kernel)
        self.assertEqual(struct.unpack("<I", data[-4:])[0], size)
        stream = data[:-4]
        self.assertEqual(stream[:6], b"\xfd7zXZ\x00")
        self.assertEqual(stream[6:8], b"\x00\x01")
        self.assertEqual(stream[12:18], b"\x02\x01\x07\x00\x21\x01")
        self.assertEqual(dictionary_size(stream[18]), make_payload.DICTIONARY_SIZE)
        self.assertEqual(stream[-2:], b"YZ")
        unpacked = subprocess.run(["xz", "-dc"], input=stream, stdout=subprocess.PIPE,
                                  check=True).stdout
        with open(self.kernel, "rb") as f:
            self.assertEqual(unpacked, f.read())

    def test_same_kernel_same_payload(self):
        _, first = self.run_tool()
        _, second = self.run_tool()
        self.assertEqual(first, second)

    def test_stream_check_refuses_other_shapes(self):
        size = os.path.getsize(self.kernel)
        good = self.xz(*make_payload.XZ_OPTIONS)
        cases = {
            "CRC64 check": (self.xz("--format=xz", "--check=crc64", "--arm", "--lzma2=dict=1MiB",
                                    "--threads=1"), "stream flags"),
            "no branch filter": (self.xz("--format=xz", "--check=crc32", "--threads=1",
                                         "--lzma2=dict=1MiB"), "block header"),
            "sizes in the block header": (self.xz("--format=xz", "--check=crc32", "--threads=2",
                                                  "--block-size=100000", "--arm",
                                                  "--lzma2=dict=1MiB"), "block header"),
            "several blocks": (self.xz("--format=xz", "--check=crc32", "--threads=1",
                                       "--block-size=100000", "--arm", "--lzma2=dict=1MiB"),
                               "blocks"),
            "not xz": (b"\x5d\x00\x00\x80" + good[4:], "not an XZ stream"),
            "header CRC": (good[:8] + b"\0\0\0\0" + good[12:], "header CRC32"),
            "wrong length": (good, "kernel has"),
        }
        for name, (stream, needle) in cases.items():
            with self.subTest(name):
                kernel_size = size + 1 if name == "wrong length" else size
                with self.assertRaises(make_payload.PayloadError) as caught:
                    make_payload.check_stream(stream, kernel_size)
                self.assertIn(needle, str(caught.exception))
        make_payload.check_stream(good, size)

    def test_kernels_that_do_not_fit_are_refused(self):
        for name, size in (("empty", 0), ("too large", KERNEL_ROOM + 1)):
            with self.subTest(name):
                path = os.path.join(self.dir.name, name + ".bin")
                with open(path, "wb") as f:
                    f.truncate(size)
                proc, _ = self.run_tool(kernel=path)
                self.assertEqual(proc.returncode, 1)
                self.assertIn("make_payload:", proc.stderr)

    def test_unchecked_carries_a_prepared_stream(self):
        stream = self.xz("--format=xz", "--check=crc64")
        xz_file = os.path.join(self.dir.name, "crc64.xz")
        with open(xz_file, "wb") as f:
            f.write(stream)
        proc, _ = self.run_tool("--xz-file", xz_file)
        self.assertEqual(proc.returncode, 1, "checked by default")
        proc, data = self.run_tool("--xz-file", xz_file, "--unchecked")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(data, stream + struct.pack("<I", os.path.getsize(self.kernel)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
