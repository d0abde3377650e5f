#!/usr/bin/env python3
"""The relocation check of the image and of the EFI test application.

Code and data that firmware or a bootloader runs where it lies, with no
relocation directory, must hold no word that carries a link address: every
relocation kept in a linked file (linked with --emit-relocs) or present in a
library's objects is checked against the types that would write one.

As a program, for the EFI test application and the stub's libraries, which
may not reach anything through a GOT either:
  check_relocations.py FILE...   (linked ELF files or static libraries)
Fails on an absolute or GOT relocation outside the PE header's build-time
fields (offsets by design), or on a call of a 64-bit division helper, which
the image does not have.  Libraries are checked whole, so that routines the
test application does not link are covered too.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf32  # noqa: E402

# Relocation types that write an absolute address.
ABSOLUTE = {2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
            38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
            47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS", 55: "R_ARM_ABS32_NOI"}
# Relocation types that need a global offset table or its base.
GOT = {24: "R_ARM_GOTOFF32", 25: "R_ARM_BASE_PREL", 26: "R_ARM_GOT_BREL", 96: "R_ARM_GOT_PREL"}
# Relocation types that only a dynamic linker resolves.
DYNAMIC = {17: "R_ARM_TLS_DTPMOD32", 18: "R_ARM_TLS_DTPOFF32", 19: "R_ARM_TLS_TPOFF32",
           20: "R_ARM_COPY", 21: "R_ARM_GLOB_DAT", 22: "R_ARM_JUMP_SLOT",
           23: "R_ARM_RELATIVE", 160: "R_ARM_IRELATIVE"}

MISSING_HELPERS = ("__aeabi_uldivmod", "__aeabi_ldivmod")


def forbidden_relocations(elf, forbidden, allowed=lambda section, offset: False):
    """Faults for every relocation of a loaded section (code or data, not
    debug information) whose type is in `forbidden` ({type: name}), unless
    allowed(section, offset) holds.  Also returns how many relocations of
    loaded sections the file keeps."""
    faults, count = [], 0
    for target, offset, rtype, name in elf.relocations():
        if not target.alloc:
            continue
        count += 1
        if rtype in forbidden and not allowed(target, offset):
            faults.append("%s at %#x in %s (%s)"
                          % (forbidden[rtype], offset, target.name, name or "?"))
    return faults, count


def check_file(path):
    """The faults of one linked file or library, for the program's use."""
    if open(path, "rb").read(8) == b"!<arch>\n":
        objects = elf32.archive_members(path)
    else:
        objects = [elf32.Elf(path)]
    faults = []
    for obj in objects:
        found, _ = forbidden_relocations(obj, {**ABSOLUTE, **GOT, **DYNAMIC},
                                         lambda section, offset: section.name == ".header")
        found += ["calls %s" % n for n in MISSING_HELPERS if n in obj.undefined_symbols()]
        faults += ["%s: %s" % (obj.path, f) for f in found]
    return faults


def main(paths):
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    faults = [f for path in paths for f in check_file(path)]
    if faults:
        print("unfit for an image without relocations or 64-bit division:", file=sys.stderr)
        print("  " + "\n  ".join(faults[:40]), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
