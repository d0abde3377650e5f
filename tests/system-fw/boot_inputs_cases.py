"""Cases of the firmware path for the boot inputs the stub takes from the
firmware: device-tree files named with "dtb=" on the image's own volume
(read only while Secure Boot is off, as it is under both firmwares here),
and the initial RAM disk that a Load File 2 provider publishes on the
initrd media device path (the UEFI shell's `initrd FILE` command).  Judged
by the firmware-path kernel's report (the marker properties of the tree it
got, the initial RAM disk's bounds), the bytes there read through the
monitor, the serial log and, where the image gives up, what the launcher
saw it leave behind.  fw_systest.py adds these to its table."""
import os
import random
import struct

import rig

# The trees the build compiles from trees/*.dts; each root holds the
# marker property MARKER + its name.
TREES = ("first", "second")
MARKER = "talvo-test,marker-"
SECURE_BOOT_ON = "EFI stub: UEFI Secure Boot is enabled."
# Not a multiple of the page size, so that a size rounded to whole pages
# shows in the bounds.
INITRD = random.Random(11).randbytes(0x23457)


def tree_file(env, name):
    """The compiled tree of that name; it must hold a memory-reservation
    entry, or the kernel's count of none would prove nothing."""
    path = os.path.join(env.build, "tests", "system-fw", name + ".dtb")
    if not os.path.exists(path):
        raise rig.Failure("missing build output %s" % path)
    data = open(path, "rb").read()
    off_rsvmap = struct.unpack_from(">I", data, 16)[0]
    if struct.unpack_from(">QQ", data, off_rsvmap) == (0, 0):
        raise rig.Failure("%s holds no memory-reservation entry" % path)
    return data


def reservations_unterminated(env):
    """The first tree with its memory-reservation map's terminating (0, 0)
    entry overwritten by an entry: the header stays valid, and the map
    must run to the end of the tree without meeting an entry of size 0
    (the error that libfdt's count then gives is what the stub must
    refuse)."""
    data = bytearray(tree_file(env, "first"))
    totalsize = struct.unpack_from(">I", data, 4)[0]
    off_rsvmap = struct.unpack_from(">I", data, 16)[0]
    entry = off_rsvmap
    while struct.unpack_from(">QQ", data, entry) != (0, 0):
        entry += 16
    struct.pack_into(">QQ", data, entry, 0x1234, 0x1000)
    while entry + 16 <= totalsize:
        if struct.unpack_from(">Q", data, entry + 8)[0] == 0:
            raise rig.Failure("the map of the altered tree still ends at %#x" % entry)
        entry += 16
    return bytes(data)


def read_initrd(monitor, output):
    """The bytes between the bounds the kernel reported (None without)."""
    report = rig.fw_kernel_report(output)
    start, end = (rig.fw_number(report, k) for k in ("initrd_start", "initrd_end"))
    if start is None or end is None or end < start:
        return None
    return monitor.read_physical(start, end - start)


def judge_inputs(report, out, held, marker=None, initrd=None):
    """The kernel's view of the inputs: the tree of that marker (None: the
    firmware's own tree, with no marker) and an initial RAM disk of exactly
    these bytes (held: what the monitor read there), or none (None)."""
    bad = []
    markers = [p for p in report.get("root_props", "").split(";") if p.startswith(MARKER)]
    want = [MARKER + marker] if marker else []
    if markers != want:
        bad.append("tree markers %s, expected %s" % (markers, want))
    if SECURE_BOOT_ON in rig.firmware_text(out):
        bad.append("the stub found Secure Boot on")
    if initrd is None:
        if report.get("initrd") != "absent":
            bad.append("the tree names an initial RAM disk (%s..%s)"
                       % (report.get("initrd_start"), report.get("initrd_end")))
    elif held != initrd:
        bad.append("initial RAM disk %s..%s: %s bytes there, %#x expected, %s"
                   % (report.get("initrd_start"), report.get("initrd_end"),
                      None if held is None else hex(len(held)), len(initrd),
                      "same" if held == initrd else "differing"))
    return bad


def boot_inputs_case(fw, options, trees=(), marker=None, shell_initrd=False, initrd=False):
    """The shell starts the image with these options after putting these
    trees on the boot volume as dir/<name>.dtb (and, with shell_initrd,
    publishing INITRD with its initrd command); the kernel must get the
    tree of that marker and, when initrd, the initial RAM disk (read while
    the kernel holds)."""
    def run(env):
        img = env.image(fw.IMAGE)
        volume = rig.BootVolume(env)
        volume.add(fw.NAME, img.bin)
        for name in trees:
            volume.add("dir/%s.dtb" % name, data=tree_file(env, name))
        commands = []
        if shell_initrd:
            volume.add("rd.img", data=INITRD)
            commands.append("initrd rd.img")
        line = " ".join([fw.NAME, options] + ([rig.FW_HOLD] if initrd else []))
        args = rig.aavmf_shell(env, volume, commands + [line])
        expect = rig.FwExpect(bootargs=line, tree_from="command line" if marker else
                              "configuration table", initrd=initrd)
        report, out, held = rig.check_firmware_boot(args, expect,
                                                    inspect=read_initrd if initrd else None)
        bad = judge_inputs(report, out, held, marker, INITRD if initrd else None)
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- output:\n" + rig.firmware_text(out)[-6000:])
        print("root %s; initial RAM disk %s %s..%s" % (
            report.get("root_props"), report.get("initrd"), report.get("initrd_start"),
            report.get("initrd_end")))
    return rig.Case(run, fw.IMAGE, timeout=240)


def uboot_dtb_case(fw, options, marker):
    """U-Boot loads the image from the FAT partition of a virtio disk, so
    that its loaded image has that volume, and starts it with bootefi; the
    tree named on the same partition reaches the kernel.  U-Boot publishes
    no initial RAM disk through Load File 2: the stub must say nothing of
    one."""
    def run(env):
        img = env.image(fw.IMAGE)
        volume = rig.BootVolume(env)
        volume.add(fw.NAME, img.bin)
        volume.add("dir/%s.dtb" % marker, data=tree_file(env, marker))
        args = rig.uboot_bootefi(env, fw.NAME, options, volume=volume)
        report, out, _ = rig.check_firmware_boot(
            args, rig.FwExpect(bootargs=options, tree_from="command line", initrd=False))
        bad = judge_inputs(report, out, None, marker)
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- output:\n" + rig.firmware_text(out)[-6000:])
        print("root %s; no initial RAM disk" % report.get("root_props"))
    return rig.Case(run, fw.IMAGE, timeout=120)


def cases(fw):
    """The cases, on the image and helpers of fw_systest.py (fw)."""
    missing = ("EFI stub: ERROR: Failed to open file: dir\\missing.dtb",
               "EFI stub: ERROR: Failed to load device tree!")
    # Read whole before the missing name fails: two pages to free.
    first = [("dir/first.dtb", bytes(range(256)) * 20)]
    return {
        # A tree from the volume: its marker, none of its reservations.
        "AavmfDtbFile": boot_inputs_case(fw, "dtb=//dir/first.dtb console=ttyAMA0", TREES, "first"),
        # Two names: both files are read into one block in their order,
        # and the tree is the one at its start.
        "AavmfDtbTwoFiles": boot_inputs_case(fw, "dtb=//dir/first.dtb dtb=dir/second.dtb", TREES,
                                             "first"),
        "AavmfDtbTwoFilesReversed": boot_inputs_case(fw, "dtb=dir/second.dtb dtb=//dir/first.dtb",
                                                     TREES, "second"),
        # A name that is not on the volume: the image gives up with the
        # volume's status and frees what it took, also the pages of a file
        # it had read before.
        "LauncherDtbMissing": fw.given_up_case(
            ["volume"], ["dtb=//dir/missing.dtb"], fw.EFI_NOT_FOUND, missing),
        "LauncherDtbSecondMissing": fw.given_up_case(
            ["volume"], ["dtb=//dir/first.dtb", "dtb=//dir/missing.dtb"], fw.EFI_NOT_FOUND,
            missing, files=first),
        # A name that is a directory: its listing is not read as a file.
        "LauncherDtbDirectory": fw.given_up_case(
            ["volume"], ["dtb=dir"], fw.EFI_LOAD_ERROR,
            ("EFI stub: ERROR: Failed to read file", "EFI stub: ERROR: Failed to load device tree!"),
            files=first),
        # A tree whose reservation map has lost its terminator is refused
        # before it is copied; the boot has installed the memory-reservation
        # table by then, and it stays.
        "LauncherDtbReservationsUnterminated": fw.given_up_case(
            ["volume"], ["dtb=dir/bad.dtb"], fw.EFI_LOAD_ERROR,
            ("EFI stub: ERROR: Device Tree header not valid!",
             "EFI stub: ERROR: Unable to construct new device tree.",
             "EFI stub: ERROR: Failed to update FDT and exit boot services"),
            files=[("dir/bad.dtb", reservations_unterminated)], left=("memreserve",)),
        # The shell's initrd command publishes the file through Load File 2.
        "AavmfInitrdFromShell": boot_inputs_case(fw, "console=ttyAMA0", shell_initrd=True,
                                                 initrd=True),
        # With a tree from the volume, the initial RAM disk goes into it.
        "AavmfInitrdWithDtbFile": boot_inputs_case(fw, "dtb=//dir/first.dtb", TREES, "first",
                                                   shell_initrd=True, initrd=True),
        # Nobody publishes one: not a word of it.
        "AavmfInitrdNoProvider": boot_inputs_case(fw, "console=ttyAMA0"),
        # "noinitrd": the published file is not taken.
        "AavmfInitrdRefused": boot_inputs_case(fw, "noinitrd console=ttyAMA0", shell_initrd=True),
        "UBootDtbFileFromDisk": uboot_dtb_case(fw, "dtb=//dir/first.dtb console=ttyAMA0", "first"),
    }
