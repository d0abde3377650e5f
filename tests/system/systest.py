#!/usr/bin/env python3
"""System tests: boots the image (or, for the rig's own checks, the test
kernel alone) under QEMU and judges what the test kernel reports against
the kernel entry contract.

    systest.py --build BUILD_DIR CASE      run one case
    systest.py --list                      list the cases
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

CASES = {}


def case(name, image=None, timeout=60):
    def register(fn):
        CASES[name] = rig.Case(fn, image, timeout)
        return fn
    return register


# ---------------------------------------------------------------- the rig's own checks


@case("RigKernelDirect", timeout=120)
def rig_kernel_direct(env):
    """QEMU's loader enters the bare test kernel: its report must satisfy
    the judge, so the judge and the kernel agree on the format."""
    expect = rig.Expect(entry=0x40010000, r1=0xFFFFFFFF, r2=0x48000000)
    for variant in ("small", "large"):
        rig.check_boot(rig.virt_machine(mem="512M") + rig.SEMIHOSTING + ["-kernel", env.kernel(variant)],
                   expect, timeout=60)


@case("RigKernelCorruptBody")
def rig_kernel_corrupt_body(env):
    """One changed bit of the body must give body=bad and a failing exit,
    wherever it lies (first filler word, middle, last byte), also in a body
    that ends three bytes into a word (the calls kernel)."""
    code_end = os.path.getsize(env.path("tests", "kernel", "test-kernel-code.bin"))
    for variant in ("small", "calls"):
        good = open(env.kernel(variant), "rb").read()
        for offset in (code_end, (code_end + len(good)) // 2, len(good) - 1):
            bad = bytearray(good)
            bad[offset] ^= 0x01
            path = env.file("bad-%s-%x.bin" % (variant, offset), bytes(bad))
            status, out, _ = rig.run_and_report(rig.virt_machine(mem="512M") + rig.SEMIHOSTING
                                                + ["-kernel", path], 20)
            report = rig.kernel_report(out)
            if report is None or report["body"] != "bad" or status == 0:
                raise rig.Failure("the %s kernel with a flipped bit at %#x was not caught "
                                  "(status %d):\n%s" % (variant, offset, status, out))
            if "kernel body checksum failed" not in "\n".join(rig.judge(report, rig.Expect(
                    entry=0x40010000, r1=0xFFFFFFFF, r2=0x48000000))):
                raise rig.Failure("the judge accepted a corrupt body")


@case("RigLoader", timeout=180)
def rig_loader(env):
    """The test loader enters the bare test kernel (as its 'image') in each
    mode and state it offers; the kernel sees exactly that."""
    kernel = env.kernel("small")
    dst = 0x40200000
    tree = env.virt_tree()
    rows = [
        # psr, hyp machine, flags, expected mode, sctlr/hsctlr M expected
        (0x1D3, False, 0, "psr", 0),
        (0x1DF, False, 0, "psr", 0),
        (0x1D7, False, 0, "psr", 0),
        (0x1DB, False, 0, "psr", 0),
        (0x192, False, 0, "psr", 0),
        (0x1D3, False, rig.F_MMU, "psr", 1),
        (0x1DA, True, 0, "psr", 0),
        (0x1DA, True, rig.F_MMU, "psr", 1),
    ]
    for psr, hyp, flags, _mode, mmu in rows:
        for fw in (False, True):
            fl = flags | (rig.F_FIRMWARE if fw else rig.F_R2_TREE)
            args = rig.loader_run(env, rig.virt_machine(hyp), rig.VIRT, kernel, dst, psr,
                              r0=0x5678 if fw else 0, r1=0x1234, flags=fl,
                              tree=tree, tree_dst=0x48000000)
            status, out, _ = rig.run_and_report(args, 20)
            report = rig.kernel_report(out)
            tree_size = struct.unpack(">I", open(tree, "rb").read()[4:8])[0]
            want = dict(r0=0x5678 if fw else 0, r1=0x48000000 if fw else 0x1234,
                        r2=tree_size if fw else 0x48000000, entry=dst)
            got_mmu = None
            if report:
                reg = report["hsctlr"] if hyp else report["sctlr"]
                got_mmu = reg & 1
            if (report is None or status != 0 or report["cpsr"] & 0x1FF != psr
                    or got_mmu != mmu
                    or any(report[k] != v for k, v in want.items())):
                raise rig.Failure("loader row psr=%#x hyp=%s flags=%#x: expected %s, "
                              "MMU %d; got:\n%s" % (psr, hyp, fl, want, mmu, out))


@case("RigMonitor")
def rig_monitor(env):
    """The monitor reads guest memory and takes a screendump after the
    firmware-path kernel has reported (QEMU's loader hands it
    "fwkernel.hold" as its command line, so it waits): the bytes read at its
    load address are its own first instructions, and the dump is a picture
    of the frame buffer device."""
    kernel = env.path("tests", "fw-kernel", "fw-kernel.bin")
    code = open(kernel, "rb").read()[:16]
    args = rig.virt_machine(mem="512M") + rig.SEMIHOSTING + [
        "-kernel", kernel, "-append", rig.FW_HOLD, "-device", "ramfb"]
    with rig.Qemu(args, monitor=True) as q:
        if not q.wait_for(rig.FW_END, 20):
            raise rig.Failure("the kernel did not report:\n" + q.output())
        report = rig.fw_kernel_report(q.output())
        with q.monitor() as mon:
            mon.stop()
            got = mon.read_physical(0x40010000, len(code))
            dump = os.path.join(env.tmp, "screen.ppm")
            mon.screendump(dump)
        still_running = q.wait(0.5) is None
    if got != code:
        raise rig.Failure("pmemsave read %s at the load address, not %s" % (got.hex(), code.hex()))
    if report.get("bootargs") != (rig.FW_HOLD.encode() + b"\0").hex() or not still_running:
        raise rig.Failure("the kernel did not hold for the monitor (bootargs %s, running %s)"
                          % (report.get("bootargs"), still_running))
    with open(dump, "rb") as f:
        header = f.read(15)
    if not header.startswith(b"P6\n640 480\n"):
        raise rig.Failure("the screendump is no 640x480 picture: %r" % header)
    print("read %d bytes and a %r screendump from a stopped guest" % (len(got), header[:10]))


# ---------------------------------------------------------------- the image


def qemu_kernel_case(image_name, timeout=30, hyp=False):
    """QEMU's own loader: the image at 0x40010000, entered in SVC mode (HYP
    with virtualization=on) with r1 = 0xffffffff and r2 = its tree."""
    def run(env):
        img = env.image(image_name)
        load, dest = 0x40010000, 0x40000000 + img.sym("KERNEL_IMAGE_OFFSET")
        hvbar = None
        if hyp:
            vec = img.sym("hyp_reentry_vectors")
            hvbar = lambda v: v != 0 and v % 32 == 0 and (v - vec) % 32 == 0  # noqa: E731
        expect = rig.Expect(entry=dest, r1=0xFFFFFFFF, r2=0x48000000,
                            mode="hyp" if hyp else "svc", hvbar=hvbar,
                            section_map="built", code_mibs=img.code_mibs(load, dest))
        rig.check_boot(rig.virt_machine(hyp, mem="512M") + rig.SEMIHOSTING + ["-kernel", img.bin],
                   expect, timeout=timeout)
    return rig.Case(run, image_name, timeout=timeout + 60)


CASES["QemuKernelSmall"] = qemu_kernel_case("image")
CASES["QemuKernelLarge"] = qemu_kernel_case("image_large", timeout=240)
CASES["QemuKernelHyp"] = qemu_kernel_case("image", hyp=True)


@case("QemuVersatilepb", image="image")
def qemu_versatilepb(env):
    """A board whose loader passes ATAGS (r2 = 0x100) and a machine number
    (r1 = 0x183) to an image at 0x10000 on an ARM926 with RAM from 0."""
    img = env.image("image")
    load, dest = 0x10000, img.sym("KERNEL_IMAGE_OFFSET")
    expect = rig.Expect(entry=dest, r1=0x183, r2=0x100, section_map="built", map_attr=0x1E,
                        code_mibs=img.code_mibs(load, dest, moves=False))
    rig.check_boot(["-M", "versatilepb", "-cpu", "arm926", "-m", "128M", "-nographic",
                "-monitor", "none"] + rig.SEMIHOSTING + ["-kernel", img.bin], expect)


@case("UBootBootz", image="image")
def uboot_bootz(env):
    """U-Boot loads the image at 0x42000000 and starts it with bootz."""
    img = env.image("image")
    load, dest = rig.UBOOT_LOAD, 0x40000000 + img.sym("KERNEL_IMAGE_OFFSET")
    expect = rig.Expect(entry=dest, r1=0, r2=lambda v: v != 0,
                        section_map="built", code_mibs=img.code_mibs(load, dest))
    rig.check_boot(rig.uboot_bootz(env, img.bin, load), expect, timeout=30)


def at_destination(place=rig.VIRT, extra=0):
    """A load address `extra` bytes above the kernel's destination in the
    place's RAM (a function of the image, for loader_case)."""
    return lambda img: place["ram"] + img.sym("KERNEL_IMAGE_OFFSET") + extra


def loader_case(image_name, load, *, psr=0x1D3, hyp=False, machine=None,
                place=rig.VIRT, tree="virt", tree_dst=0x48000000, ram=None,
                moves=None, map_attr=0x0E, section_map="built", r1=0x8E0, r2=0,
                kernel_past_fixup=None, vpidr=0):
    """A bootloader-style entry at offset 0 through the test loader.  load:
    an address, or a function of the image giving one.  tree: "virt"
    (QEMU's), a device-tree source, or None (then r2 is passed as given).
    ram: the RAM start the start-up must settle on, the kernel going
    KERNEL_IMAGE_OFFSET above it; None: the provisional one, the load
    address rounded down by PROVISIONAL_RAM_START_MASK.  moves:
    whether the image must move itself (checked through the gdb stub);
    kernel_past_fixup: how far the kernel must end beyond the running
    startup_fixup_and_unpack (a check of the fixture itself); vpidr: a main
    ID register for the image to see (the loader, started in HYP mode, sets
    VPIDR and enters from supervisor mode)."""
    def run(env):
        img = env.image(image_name)
        at = load(img) if callable(load) else load
        start = ram if ram is not None else at & img.sym("PROVISIONAL_RAM_START_MASK")
        d = start + img.sym("KERNEL_IMAGE_OFFSET")
        fixup = at + img.sym("startup_fixup_and_unpack")
        if kernel_past_fixup is not None and d + img.kernel_size - fixup != kernel_past_fixup:
            raise rig.Failure("fixture: the kernel ends %d bytes past the running "
                          "startup_fixup_and_unpack, not %d"
                          % (d + img.kernel_size - fixup, kernel_past_fixup))
        if tree == "virt":
            tree_path = env.virt_tree(hyp)
        elif tree:
            tree_path = env.tree_from_source("tree", tree)
        else:
            tree_path = None
        flags = rig.F_R2_TREE if tree_path else 0
        args = rig.loader_run(env, machine or rig.virt_machine(hyp), place, img.bin, at, psr,
                          r1=r1, r2=r2, flags=flags, tree=tree_path, tree_dst=tree_dst,
                          vpidr=vpidr)
        mode = "hyp" if psr & 0x1F == 0x1A else "svc"
        hvbar = None
        if mode == "hyp":
            vec = img.sym("hyp_reentry_vectors")
            hvbar = (at + vec) if moves is False else (
                lambda v, vec=vec: v != 0 and v % 32 == 0 and (v - vec) % 32 == 0)
        expect = rig.Expect(entry=d, r1=r1, r2=tree_dst if tree_path else r2, mode=mode,
                            hvbar=hvbar, section_map=section_map, map_attr=map_attr,
                            code_mibs=img.code_mibs(at, d, moves),
                            midr=vpidr or None)
        rig.check_boot(args, expect, timeout=30,
                   break_at=fixup if moves is not None else None,
                   want_hit=None if moves is None else not moves)
    return rig.Case(run, image_name)


# The image at the kernel's own destination: the kernel overlaps it.
CASES["LoaderSelfMove"] = loader_case("image", at_destination(), moves=True)
# Far above the small kernel's end: no move.
CASES["LoaderNoMove"] = loader_case("image", 0x41000000, moves=False)
# A kernel that ends exactly at startup_fixup_and_unpack needs no move; one
# word more and it must move.
# (tests/system/CMakeLists.txt sizes these kernels for a load 1 MiB above
# the RAM start.)
CASES["LoaderKernelEndsAtFixup"] = loader_case("image_fixup_end", 0x40100000, moves=False,
                                               kernel_past_fixup=0)
CASES["LoaderKernelEndsPastFixup"] = loader_case("image_fixup_past", 0x40100000, moves=True,
                                                 kernel_past_fixup=4)
# RAM from 0 and the image at 0: RAM start 0, so the kernel goes to
# KERNEL_IMAGE_OFFSET and the image must move.
CASES["LoaderAddressZero"] = loader_case(
    "image", 0x0, machine=rig.none_machine("cortex-a15"), place=rig.NONE, tree=None, r1=0,
    moves=True)
# The image at 0 with a tree whose only bank starts at 2 MiB: the kernel
# goes KERNEL_IMAGE_OFFSET above it, no move, and the image runs with
# displacement 0.
CASES["LoaderAddressZeroNoMove"] = loader_case(
    "image", 0x0, machine=rig.none_machine("cortex-a15"), place=rig.NONE,
    tree="/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;"
         " memory@200000 { device_type = \"memory\"; reg = <0x200000 0xfe00000>; }; };",
    tree_dst=0x0FF00000, ram=0x200000, moves=False)

# Word-aligned (not 32-byte-aligned) load addresses, in place and moving.
CASES["LoaderLoadWordAligned"] = loader_case("image", 0x41000004, moves=False)
CASES["LoaderLoadWordAlignedSelfMove"] = loader_case("image", at_destination(extra=4),
                                                     moves=True)
# Boot data that is no device tree: the provisional RAM start stands and r2
# reaches the kernel unchanged.
CASES["LoaderBootDataNotTree"] = loader_case("image", 0x41000000, tree=None, r2=0x40000100,
                                             moves=False)
# RAM (by the tree) from 2 MiB above the image: the destination lies just
# above the running code, so the caches wait for the fix-up; no move is
# needed, and the map, built in place, makes the image's own MiB (outside
# the window) cacheable.
_BANK_FROM = ("/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;"
              " memory@%x { device_type = \"memory\"; reg = <%#x %#x>; }; };")
CASES["LoaderDeferredCachesNoMove"] = loader_case(
    "image", 0x40100000, tree=_BANK_FROM % (0x40200000, 0x40200000, 0x3FE00000),
    ram=0x40200000, moves=False)
# The large kernel with its destination above the image's arena: no move
# whatever the kernel's size.
CASES["LoaderLargeKernelAboveImage"] = loader_case(
    "image_large", 0x40000000, tree=_BANK_FROM % (0x40600000, 0x40600000, 0x3FA00000),
    ram=0x40600000, moves=False)

for _mode, _psr in (("Svc", 0x1D3), ("Sys", 0x1DF), ("Abt", 0x1D7), ("Und", 0x1DB),
                    ("Irq", 0x1D2), ("Usr", 0x1D0), ("Hyp", 0x1DA)):
    CASES["LoaderEntry" + _mode] = loader_case("image", 0x41000000, psr=_psr,
                                               hyp=_psr == 0x1DA, moves=False)
# HYP on a GIC with the system-register interface (the stub enables it).
CASES["LoaderEntryHypGicV3"] = loader_case(
    "image", 0x41000000, psr=0x1DA, hyp=True, moves=False,
    machine=rig.virt_machine(True, "gic-version=3"))
# Entered in HYP and moving: the copy's HYP vectors must be installed.
CASES["LoaderEntryHypSelfMove"] = loader_case("image", at_destination(), psr=0x1DA,
                                              hyp=True, moves=True)
# Older cores on RAM from 0, no tree: caches_on_vmsa_v4 / v6 maps (attribute
# 0x1e), and a v7 core without a VMSA that builds no map at all.
CASES["LoaderArm926"] = loader_case("image", 0x10000, machine=rig.none_machine("arm926"),
                                    place=rig.NONE, tree=None, r1=0, map_attr=0x1E)
CASES["LoaderArm1136"] = loader_case("image", 0x10000, machine=rig.none_machine("arm1136"),
                                     place=rig.NONE, tree=None, r1=0, map_attr=0x1E)
CASES["LoaderCortexR5"] = loader_case("image", 0x10000, machine=rig.none_machine("cortex-r5"),
                                      place=rig.NONE, tree=None, r1=0, section_map="untouched")


def firmware_case(hyp, mmu, psr):
    """Entry at startup_from_firmware_stub as the UEFI stub makes it: the
    destination KERNEL_IMAGE_OFFSET above a 2 MiB-aligned kernel base."""
    def run(env):
        img = env.image("image")
        load, tree_dst = 0x44000000, 0x43000000
        dest = 0x40200000 + img.sym("KERNEL_IMAGE_OFFSET")
        flags = rig.F_FIRMWARE | (rig.F_MMU if mmu else 0)
        args = rig.loader_run(env, rig.virt_machine(hyp), rig.VIRT, img.bin, load, psr,
                          r0=dest, flags=flags, tree=env.virt_tree(hyp),
                          tree_dst=tree_dst, entry=img.sym("startup_from_firmware_stub"))
        expect = rig.Expect(
            entry=dest, r1=0xFFFFFFFF, r2=tree_dst,
            mode="hyp" if hyp else "psr", psr=psr,
            hvbar=load + img.sym("hyp_reentry_vectors") if hyp else None,
            # The sequence builds its map only when it turns the caches on,
            # that is when the MMU was off.
            section_map="untouched" if mmu else "built",
            code_mibs=img.code_mibs(load, dest, moves=False))
        rig.check_boot(args, expect, timeout=30)
    return rig.Case(run, "image")


CASES["FirmwareHypMmuOn"] = firmware_case(True, True, 0x1DA)
CASES["FirmwareHypMmuOff"] = firmware_case(True, False, 0x1DA)
CASES["FirmwareSvcMmuOn"] = firmware_case(False, True, 0x1D3)
CASES["FirmwareSvcMmuOff"] = firmware_case(False, False, 0x193)


def halt_case(image_name, message):
    """A bad payload: the start-up must hand the message to
    halt_with_message and then loop there."""
    def run(env):
        img = env.image(image_name)
        load = 0x40010000
        halt, halt_size = img.syms.get("halt_with_message", (None, 0))
        if halt is None:
            raise rig.Failure("the image has no symbol halt_with_message")
        halt += load
        args = rig.virt_machine(mem="512M") + rig.SEMIHOSTING + ["-kernel", img.bin]
        with rig.Qemu(args, gdb=True) as q:
            gdb = rig.GdbRemote(q.gdb_port)
            try:
                gdb.set_breakpoint(halt)
                gdb.resume()
                stop = gdb.wait_stop(20)
                if stop is None or not stop.startswith(("T", "S")):
                    raise rig.Failure("halt_with_message at %#x was never reached (stop %r); "
                                  "output:\n%s" % (halt, stop, q.output()))
                regs, _ = gdb.registers()
                text = gdb.read_string(regs[0])
                if text != message:
                    raise rig.Failure("halt_with_message got %r, expected %r" % (text, message))
                gdb.clear_breakpoint(halt)
                # Now it must stay in the halt routine's loop.
                pcs = []
                for _ in range(3):
                    gdb.resume()
                    time.sleep(0.3)
                    if gdb.interrupt() is None:
                        raise rig.Failure("QEMU did not stop on interrupt")
                    pcs.append(gdb.registers()[0][15])
                end = halt + (halt_size or 0x100)
                if not all(halt <= pc < end for pc in pcs) or len(set(pcs)) != 1:
                    raise rig.Failure("after the halt the PC was %s, not one loop inside "
                                  "halt_with_message [%#x, %#x)"
                                  % ([hex(p) for p in pcs], halt, end))
            finally:
                gdb.close()
            if q.wait(0) is not None or rig.kernel_report(q.output()):
                raise rig.Failure("QEMU ended or the kernel ran after a fatal payload:\n"
                              + q.output())
        print("halted with %r at %#x" % (text, pcs[0]))
    return rig.Case(run, image_name)


CASES["HaltCorruptPayload"] = halt_case("image_corrupt", "XZ-compressed data is corrupt")
CASES["HaltTruncatedPayload"] = halt_case("image_truncated", "XZ-compressed data is corrupt")
CASES["HaltCrc64Payload"] = halt_case(
    "image_crc64", "Input was encoded with settings that are not supported by this XZ decoder")
CASES["HaltBadMagicPayload"] = halt_case(
    "image_bad_magic", "Input is not in the XZ format (wrong magic bytes)")


if __name__ == "__main__":
    sys.exit(rig.main(CASES))
