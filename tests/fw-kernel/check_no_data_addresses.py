#!/usr/bin/env python3
"""Fails when the firmware test kernel (linked with --emit-relocs) holds a
link address anywhere but in its global offset table: the kernel runs away
from its link address and adds its displacement to the GOT slots only.
GOT-relative references (libfdt's) are fine; absolute ones are not.

usage: check_no_data_addresses.py ELF"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elf32  # noqa: E402
from check_relocations import ABSOLUTE, forbidden_relocations  # noqa: E402


def main():
    path = sys.argv[1]
    faults, _ = forbidden_relocations(elf32.Elf(path), ABSOLUTE,
                                      lambda section, offset: section.name == ".got")
    if faults:
        print(f"{path}: link addresses outside the GOT:\n  " + "\n  ".join(faults[:40]),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
