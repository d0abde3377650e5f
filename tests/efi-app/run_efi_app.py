#!/usr/bin/env python3
"""Boots the EFI test application under the UEFI firmware for 32-bit ARM
(QEMU virt, cortex-a15) from the shell's startup.nsh, with load options, and
judges what it prints on the serial console."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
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


def run_firmware(app, work, timeout):
    if os.path.exists(work):
        shutil.rmtree(work)
    esp = os.path.join(work, "esp")
    os.makedirs(esp)
    shutil.copy(app, os.path.join(esp, APP_NAME))
    with open(os.path.join(esp, "startup.nsh"), "w", newline="\r\n") as f:
        f.write("fs0:\n")
        f.write(f"{APP_NAME} {ARGUMENTS}\n")
    variables = os.path.join(work, "vars.fd")
    shutil.copy(FIRMWARE_VARS, variables)
    command = [
        "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1G",
        "-nographic", "-nic", "none", "-no-reboot",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={FIRMWARE_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"if=none,id=esp,format=raw,file=fat:rw:{esp}",
        "-device", "virtio-blk-pci,drive=esp",
    ]
    log_path = os.path.join(work, "serial.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.5)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            print(f"QEMU did not finish within {timeout} s", file=sys.stderr)
    with open(log_path, "rb") as log:
        return log.read().decode("utf-8", errors="replace")


def clean(text):
    # Terminal control sequences of the firmware's console, then line ends.
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    text = re.sub(r"\x1b[()][A-Z0-9]", "", text)
    return text.replace("\r", "")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--timeout", type=int, default=180)
    args = parser.parse_args()
    if not os.path.exists(args.app):
        print(f"{args.app} is missing: the target build did not produce it", file=sys.stderr)
        return 1
    output = clean(run_firmware(args.app, args.work, args.timeout))
    problems = judge(output)
    report = [l for l in output.split("\n") if "EFIAPP" in l]
    print("\n".join(report))
    if problems:
        print("\nFAILED:\n  " + "\n  ".join(problems), file=sys.stderr)
        print(f"(serial log: {os.path.join(args.work, 'serial.log')})", file=sys.stderr)
        return 1
    print("\nall checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
