#!/usr/bin/env python3
"""Fails when the firmware test kernel (linked with --emit-relocs) holds a
link address anywhere but in its global offset table: the kernel runs away
from its link address and adds its displacement to the GOT slots only.
GOT-relative references (libfdt's) are fine; absolute ones are not.

usage: check_no_data_addresses.py READELF ELF"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "efi-app"))
from check_relocations import bad_relocations  # noqa: E402

ABSOLUTE_KINDS = ("R_ARM_ABS", "R_ARM_MOVW_ABS", "R_ARM_MOVT_ABS")


def main():
    readelf, path = sys.argv[1:3]
    bad = [line for line in bad_relocations(readelf, path)
           if not line.startswith(".rel.got:") and any(k in line for k in ABSOLUTE_KINDS)]
    if bad:
        print(f"{path}: link addresses outside the GOT:\n  " + "\n  ".join(bad[:40]),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
