#!/usr/bin/env python3
"""Fails when a linked ELF (linked with --emit-relocs) or a static library
holds an absolute or GOT relocation in code or data: such a word would carry
a link address, and the firmware, given no relocation directory, would not
patch it.  Libraries are checked whole, so that routines the test
application does not link are covered too, and must not call a 64-bit
division helper, which the image does not have.  The PE header's build-time
fields are exempt: they are offsets by design.

usage: check_relocations.py READELF NM FILE..."""
import subprocess
import sys

ABSOLUTE = ("R_ARM_ABS32", "R_ARM_ABS16", "R_ARM_ABS12", "R_ARM_ABS8",
            "R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_GOT_BREL", "R_ARM_GOT_PREL",
            "R_ARM_GOTOFF32", "R_ARM_BASE_PREL")
EXEMPT = (".rel.header",)
MISSING_HELPERS = ("__aeabi_uldivmod", "__aeabi_ldivmod")


def bad_relocations(readelf, path):
    out = subprocess.run([readelf, "-rW", path], check=True, capture_output=True,
                         text=True).stdout
    section = None
    bad = []
    for line in out.splitlines():
        if line.startswith("Relocation section"):
            section = line.split("'")[1]
            continue
        fields = line.split()
        if len(fields) >= 3 and fields[2] in ABSOLUTE:
            if section.startswith(".rel.debug") or section in EXEMPT:
                continue
            bad.append(f"{section}: {line.strip()}")
    return bad


def missing_helpers(nm, path):
    out = subprocess.run([nm, "-u", path], check=True, capture_output=True, text=True).stdout
    return [f"calls {name}" for name in MISSING_HELPERS if name in out.split()]


def main():
    readelf, nm, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    failed = False
    for path in paths:
        problems = bad_relocations(readelf, path) + missing_helpers(nm, path)
        if problems:
            failed = True
            print(f"{path}: unfit for an image without relocations or 64-bit division:",
                  file=sys.stderr)
            print("  " + "\n  ".join(problems[:40]), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
