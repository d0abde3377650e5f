#!/usr/bin/env python3
"""Boots the EFI test application under the UEFI firmware for 32-bit ARM
(QEMU virt, cortex-a15) from the shell's startup.nsh, with load options, and
judges what it prints on the serial console.  A table of one case on the
harness of tests/system (rig.py).

    run_efi_app.py --build BUILD_DIR CASE      run one case
    run_efi_app.py --list                      list the cases
"""
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import rig  # noqa: E402

APP_NAME = "efiapp.efi"

# The stub's options with "--" before one that must not apply, a quoted
# word with a blank, and a graphics request.
ARGUMENTS = 'quiet efi=debug,novamap "dtb=a b.dtb" video=efifb:1024x768-32 -- noinitrd'

ALPHABET_300 = "".join(chr(ord("a") + i % 26) for i in range(300))

# Every check the application makes, by the name it prints.
CHECKS = [
    "loaded image protocol",
    "command line allocated",
    "options parsed",
    "memory map read",
    "descriptor stride",
    "memory map slack slots",
    "conventional memory in RAM",
    "descriptor version 1",
    "pages below the limit",
    "no pages below RAM",
    "no page below 0xFFF",
    "device-tree table found",
    "device-tree magic",
    "made-up GUID not found",
    "key wait timed out",
    "key record untouched",
    "timer armed with the time asked for",
]
PAGE_REQUESTS = 3


def judge(output):
    problems = []
    lines = output.split("\n")

    def expect_line(line, why):
        if line not in lines:
            problems.append(f"missing line ({why}): {line!r}")

    def forbid(fragment, why):
        if fragment in output:
            problems.append(f"unexpected ({why}): {fragment!r}")

    expect_line("EFIAPP start", "the application ran")
    expect_line("EFIAPP plain text -7 42 beef -1234567890123 utf16", "formatting through ConOut")
    expect_line("EFI stub: EFIAPP info at level 7", "info message with its prefix")
    forbid("EFIAPP hidden at level 7", "debug message at the default level")
    expect_line("EFIAPP long " + ALPHABET_300, "300 characters in chunks")
    cut = "EFIAPP cut " + ALPHABET_300[: 255 - len("EFIAPP cut ")] + "[Message truncated]"
    expect_line(cut, "a message cut at 255 characters")

    cmdline = [l for l in lines if l.startswith("EFIAPP cmdline=[")]
    if len(cmdline) != 1:
        problems.append("no command line reported")
    else:
        m = re.fullmatch(r"EFIAPP cmdline=\[(.*)\] size=(\d+) options_bytes=(\d+)", cmdline[0])
        if not m:
            problems.append(f"command line report unreadable: {cmdline[0]!r}")
        else:
            text, size = m.group(1), int(m.group(2))
            if size != len(text.encode()) + 1:
                problems.append(f"command line size {size} for {len(text)} bytes")
            for word in (APP_NAME, "quiet", "efi=debug,novamap", "video=efifb:1024x768-32",
                         "-- noinitrd", "a b.dtb"):
                if word not in text:
                    problems.append(f"command line lacks {word!r}: {text!r}")

    expect_line("EFIAPP options log_level=10 noinitrd=0 novamap=1 pci_dma=0",
                "options in command-line order, none after --")
    expect_line("EFIAPP graphics kind=2 width=1024 height=768 format=-1 depth=32",
                "graphics request")
    expect_line("EFI stub: DEBUG: EFIAPP shown at level 10", "debug output after efi=debug")

    for name in CHECKS:
        count = sum(1 for l in lines if l == f"EFIAPP PASS: {name}")
        wanted = PAGE_REQUESTS if name == "pages below the limit" else 1
        if count != wanted:
            problems.append(f"check {name!r} passed {count} times, not {wanted}")
    for l in lines:
        if l.startswith("EFIAPP FAIL"):
            problems.append(l)
    expect_line("EFIAPP done failures=0", "the application finished")
    return problems


def under_firmware(env):
    app = env.path("tests", "efi-app", "efi-app.efi")
    volume = rig.BootVolume(env)
    volume.add(APP_NAME, app)
    args = rig.aavmf_shell(env, volume, [f"{APP_NAME} {ARGUMENTS}"])
    with rig.Qemu(args) as q:
        status = q.wait(180)
        output = rig.firmware_text(q.output())
    problems = judge(output)
    if status is None:
        problems.append("QEMU did not finish within 180 s")
    print("\n".join(l for l in output.split("\n") if "EFIAPP" in l))
    if problems:
        raise rig.Failure("\n  " + "\n  ".join(problems))


CASES = {"UnderFirmware": rig.Case(under_firmware, timeout=240)}

if __name__ == "__main__":
    sys.exit(rig.main(CASES))
