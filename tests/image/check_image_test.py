#!/usr/bin/env python3
"""The layout checker passes the built image and catches faults planted in
copies of it.  Usage: check_image_test.py IMAGE.elf IMAGE.bin"""
import os
import shutil
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_image  # noqa: E402
import elf32  # noqa: E402

ELF, BIN = sys.argv[1], sys.argv[2]
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def layout_facts():
    """{name: value} of every #define of startup/layout.h, as the C
    preprocessor expands it."""
    with open(os.path.join(ROOT, "startup", "layout.h")) as f:
        names = re.findall(r"^#define\s+(\w+)\s", f.read(), re.M)
    probe = '#include "startup/layout.h"\n' + "".join("%s\n" % n for n in names)
    out = subprocess.run(["cc", "-E", "-P", "-undef", "-x", "c", "-I", ROOT, "-"], input=probe,
                         capture_output=True, text=True, check=True).stdout.split("\n")
    exprs = [line for line in out if line.strip()]
    # The expansions are integer constants and + - ( ) only.
    assert all(re.fullmatch(r"[0-9a-fA-FxX+\- ()]+", e) for e in exprs), exprs
    return {n: eval(e, {"__builtins__": {}}) for n, e in zip(names, exprs)}


class CheckImage(unittest.TestCase):
    def faults_with(self, patch_bin=None, patch_elf=None):
        with tempfile.TemporaryDirectory() as d:
            elf_copy, bin_copy = os.path.join(d, "i.elf"), os.path.join(d, "i.bin")
            shutil.copy(ELF, elf_copy)
            shutil.copy(BIN, bin_copy)
            for path, patch in ((bin_copy, patch_bin), (elf_copy, patch_elf)):
                if patch:
                    with open(path, "r+b") as f:
                        data = bytearray(f.read())
                        patch(data)
                        f.seek(0)
                        f.write(data)
                        f.truncate()
            return check_image.Checker(elf_copy, bin_copy).run()

    def test_built_image_passes(self):
        self.assertEqual(self.faults_with(), [])

    def test_every_layout_fact_is_an_absolute_symbol_of_the_image(self):
        e = elf32.Elf(ELF)
        facts = layout_facts()
        self.assertIn("KERNEL_ROOM", facts)
        for name, value in facts.items():
            with self.subTest(name):
                self.assertTrue(e.has(name), "%s is not exported by the linker script" % name)
                self.assertEqual(e.symbols[name][5], 0xFFF1, "%s is not absolute" % name)
                self.assertEqual(e.sym(name), value & 0xFFFFFFFF)

    def test_planted_faults_are_found(self):
        e = elf32.Elf(ELF)
        got = e.sym("global_offset_table")
        table = e.sym("boot_image_table")
        literal5 = e.sym("startup_literals") + e.sym("STARTUP_LIT_STACK_TOP")

        def set_word(at, value):
            return lambda d: d.__setitem__(slice(at, at + 4), struct.pack("<I", value))

        # An absolute relocation planted on a startup literal that must be
        # self-relative: rewrite the type of the relocation at that offset.
        def absolute_reloc(d):
            for sec in e.sections:
                if sec.type != elf32.SHT_REL:
                    continue
                for i in range(sec.size // 8):
                    at = sec.offset + i * 8
                    offset, info = struct.unpack_from("<II", d, at)
                    if offset == literal5:
                        struct.pack_into("<I", d, at + 4, (info & ~0xFF) | 2)
                        return
            raise AssertionError("no relocation at literal 5")

        # A start-up piece the image no longer defines: its name in the
        # string table spelt differently.
        def rename_symbol(d):
            at = d.find(b"\0startup_self_move\0")
            self.assertGreater(at, 0)
            d[at + len("startup_self_move")] = ord("X")

        cases = {
            "magic": (set_word(0x24, 0), None, "magic"),
            "entry branch": (set_word(0x20, 0xEA000000), None, "branch"),
            "PE size of image": (set_word(0x90, 0x1000), None, "SizeOfImage"),
            "table tag": (set_word(table + 4, 0), None, "boot_image_table"),
            "GOT slot outside": (set_word(got, 0xF0000000), None, "GOT slot 0"),
            "truncated file": (lambda d: d.__delitem__(slice(len(d) - 0x200, len(d))), None,
                               "file length"),
            "absolute address": (None, absolute_reloc, "absolute address"),
            "missing piece": (None, rename_symbol, "missing"),
            "caches-on headroom word": (set_word(e.sym("startup_literals")
                                                 + e.sym("STARTUP_LIT_CACHES_HEADROOM"), 0),
                                        None, "STARTUP_LIT_CACHES_HEADROOM"),
        }
        for name, (patch_bin, patch_elf, needle) in cases.items():
            with self.subTest(name):
                faults = self.faults_with(patch_bin, patch_elf)
                self.assertTrue(any(needle in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
