#!/usr/bin/env python3
"""The relocation check: it passes what the build links and refuses GOT
and absolute relocations, in linked files and in library members.
Usage: check_relocations_test.py EFI_APP.elf STUB_SUPPORT.a STARTUP.a"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_relocations  # noqa: E402
import elf32  # noqa: E402

APP, STUB_LIB, STARTUP_LIB = sys.argv[1:4]


class CheckRelocations(unittest.TestCase):
    def test_the_built_application_and_stub_library_pass(self):
        for path in (APP, STUB_LIB):
            with self.subTest(path):
                self.assertEqual(check_relocations.check_file(path), [])

    def test_got_slots_in_a_library_member_are_refused(self):
        # The decompression side reaches its globals through the GOT, which
        # an image run by firmware without relocation could not have.
        faults = check_relocations.check_file(STARTUP_LIB)
        self.assertTrue(any("(arena.cpp" in f and "R_ARM_GOT_BREL" in f for f in faults), faults)

    def test_a_planted_absolute_relocation_is_refused(self):
        elf = elf32.Elf(APP)
        with tempfile.TemporaryDirectory() as d:
            copy = os.path.join(d, "app.elf")
            shutil.copy(APP, copy)
            data = bytearray(elf.data)
            for sec in elf.sections:
                target = elf.sections[sec.info] if sec.type == elf32.SHT_REL else None
                if target is not None and target.alloc and target.name == ".text" and sec.size:
                    info = struct.unpack_from("<I", data, sec.offset + 4)[0]
                    struct.pack_into("<I", data, sec.offset + 4, (info & ~0xFF) | 2)
                    break
            else:
                self.fail("no relocation of .text kept in %s" % APP)
            with open(copy, "wb") as f:
                f.write(data)
            faults = check_relocations.check_file(copy)
            self.assertTrue(any("R_ARM_ABS32" in f and ".text" in f for f in faults), faults)

    def test_archive_members_are_the_library_objects(self):
        names = subprocess.run(["ar", "t", STUB_LIB], capture_output=True, text=True,
                               check=True).stdout.split()
        members = [m.path for m in elf32.archive_members(STUB_LIB)]
        self.assertEqual(members, ["%s(%s)" % (STUB_LIB, n) for n in names])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
