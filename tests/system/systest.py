#!/usr/bin/env python3
"""System tests: boots the image (or, for the rig's own checks, the test
kernel alone) under QEMU and judges what the test kernel reports against
the kernel entry contract.

    systest.py --build BUILD_DIR CASE      run one case
    systest.py --list                      list the cases
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

SEMIHOSTING = ["-semihosting-config", "enable=on,target=native"]
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

# Placement on -M virt (RAM 0x40000000, 1 GiB): the loader, its config block
# and the staged files high up, out of the way of everything the image writes.
VIRT = dict(ram=0x40000000, loader=0x5F000000, stage_image=0x5F200000,
            stage_tree=0x5FF00000, scratch=0x5E000000)
# Placement on -M none (RAM from 0, 256 MiB).
NONE = dict(ram=0x0, loader=0x0F000000, stage_image=0x0F200000,
            stage_tree=0x0FF00000, scratch=0x0E000000)


class Failure(Exception):
    pass


class Env:
    def __init__(self, build, tmp):
        self.build = build
        self.target = os.path.join(build, "target")
        self.tmp = tmp

    def path(self, *parts):
        p = os.path.join(self.target, *parts)
        if not os.path.exists(p):
            raise Failure("missing build output %s" % p)
        return p

    def kernel(self, variant):
        return self.path("tests", "kernel", "test-kernel-%s.bin" % variant)

    def loader(self):
        return self.path("tests", "loader", "test-loader.bin")

    def image(self, name):
        return Image(self.path("image", name + ".bin"), self.path("image", name + ".elf"))

    def file(self, name, data):
        p = os.path.join(self.tmp, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def virt_tree(self, hyp=False):
        """QEMU's own device tree for the virt machine we run."""
        p = os.path.join(self.tmp, "virt%s.dtb" % ("-hyp" if hyp else ""))
        if not os.path.exists(p):
            subprocess.run([rig.QEMU] + virt_machine(hyp, "dumpdtb=" + p),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)
            if not os.path.exists(p):
                raise Failure("QEMU did not dump its device tree")
        return p

    def tree_from_source(self, name, dts):
        src = self.file(name + ".dts", dts.encode())
        out = os.path.join(self.tmp, name + ".dtb")
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", out, src], check=True,
                       stdin=subprocess.DEVNULL)
        return out


class Image:
    def __init__(self, bin_path, elf_path):
        self.bin = bin_path
        self.data = open(bin_path, "rb").read()
        self.syms = rig.elf_symbols(elf_path)
        trailer = self.sym("unpacked_size_trailer")
        self.kernel_size = struct.unpack_from("<I", self.data, trailer)[0]

    def sym(self, name):
        if name not in self.syms:
            raise Failure("the image has no symbol %s" % name)
        return self.syms[name][0]

    def code_mibs(self, load, dest, moves=None):
        """The MiB in which build_section_map runs: in place, unless the
        caches were deferred (P < destination < H) and the image moved, when
        it runs in the copy above the kernel's end (whose exact place
        depends on the build's move gap, hence a few candidates).  moves
        None: either."""
        fn = self.syms.get("build_section_map", self.syms.get("startup_entry"))[0]
        in_place = [(load + fn) >> 20]
        resume = self.sym("startup_resume_point")
        moved = [(dest + self.kernel_size + gap + fn - resume) >> 20 for gap in (0, 0x2000)]
        if "startup_caches_decision" in self.syms and moves is not None:
            p = load + self.sym("startup_caches_decision") + 8
            h = load + self.sym("zero_init_end") + 0x103FF8
            deferred = p < dest < h
            mibs = moved if deferred and moves else in_place
        else:
            mibs = in_place + moved
        return tuple(dict.fromkeys(mibs))


def virt_machine(hyp=False, extra=None, mem="1G"):
    m = "virt" + (",virtualization=on" if hyp else "") + ("," + extra if extra else "")
    return ["-M", m, "-cpu", "cortex-a15", "-m", mem, "-nographic", "-monitor", "none",
            "-nic", "none"]


def none_machine(cpu):
    return ["-M", "none", "-cpu", cpu, "-m", "256M", "-nographic", "-monitor", "none"]


# ---------------------------------------------------------------- running


def run_and_report(args, timeout, break_at=None):
    """Runs QEMU until it exits (or timeout); returns (status, output,
    breakpoint_hit).  With break_at, QEMU waits for the gdb stub, a
    breakpoint is set there, and breakpoint_hit tells whether it was
    reached before the kernel ended the run."""
    hit = None
    with rig.Qemu(args, gdb=break_at is not None) as q:
        if break_at is not None:
            gdb = rig.GdbRemote(q.gdb_port)
            try:
                gdb.set_breakpoint(break_at)
                gdb.resume()
                stop = gdb.wait_stop(timeout)
                if stop is not None and stop.startswith(("T", "S")):
                    regs, _ = gdb.registers()
                    hit = regs[15] == break_at
                    gdb.clear_breakpoint(break_at)
                    gdb.resume()
                else:
                    hit = False
            finally:
                gdb.close()
        status = q.wait(timeout)
        out = q.output()
    if status is None:
        raise Failure("QEMU still ran after %ds; output:\n%s" % (timeout, out))
    return status, out, hit


def check_boot(args, expect, timeout=20, break_at=None, want_hit=None):
    status, out, hit = run_and_report(args, timeout, break_at)
    report = rig.kernel_report(out)
    failures = rig.judge(report, expect)
    if status != 0 and not failures:
        failures.append("QEMU exit status %d" % status)
    if want_hit is not None and hit != want_hit:
        failures.append("startup_fixup_and_unpack at %#x %s" % (
            break_at, "was never reached in place: the image moved although it "
            "needs not" if want_hit else "ran in place: the image did not move "
            "although the kernel overlaps it"))
    if failures:
        raise Failure("\n".join(failures) + "\n--- QEMU output:\n" + out)
    print(out.strip().splitlines()[-1] if out.strip() else "")


def loader_run(env, machine, place, image_path, image_dst, psr, r0=0, r1=0, r2=0,
               flags=0, tree=None, tree_dst=0, entry=0, name="cfg", vpidr=0):
    """QEMU command line that starts the test loader with a config block."""
    image_size = os.path.getsize(image_path)
    tree_size = os.path.getsize(tree) if tree else 0
    cfg = rig.loader_config(place["stage_image"], image_size, image_dst, psr,
                            r0=r0, r1=r1, r2=r2, flags=flags,
                            tree_src=place["stage_tree"] if tree else 0,
                            tree_size=tree_size, tree_dst=tree_dst,
                            entry=entry, scratch=place["scratch"], vpidr=vpidr)
    args = machine + SEMIHOSTING
    args += ["-device", "loader,file=%s,addr=%#x,cpu-num=0,force-raw=on"
             % (env.loader(), place["loader"])]
    args += rig.device_loader(env.file(name + ".bin", cfg), place["loader"] + rig.CONFIG_OFFSET)
    args += rig.device_loader(image_path, place["stage_image"])
    if tree:
        args += rig.device_loader(tree, place["stage_tree"])
    return args


class Case:
    def __init__(self, run, image=None, timeout=60):
        self.run = run
        self.image = image              # the image variant it boots, if any
        self.timeout = timeout          # CTest's bound, in seconds


CASES = {}


def case(name, image=None, timeout=60):
    def register(fn):
        CASES[name] = Case(fn, image, timeout)
        return fn
    return register


# ---------------------------------------------------------------- the rig's own checks


@case("RigKernelDirect", timeout=120)
def rig_kernel_direct(env):
    """QEMU's loader enters the bare test kernel: its report must satisfy
    the judge, so the judge and the kernel agree on the format."""
    expect = rig.Expect(entry=0x40010000, r1=0xFFFFFFFF, r2=0x48000000)
    for variant in ("small", "large"):
        check_boot(virt_machine(mem="512M") + SEMIHOSTING + ["-kernel", env.kernel(variant)],
                   expect, timeout=60)


@case("RigKernelCorruptBody")
def rig_kernel_corrupt_body(env):
    """One changed bit of the body must give body=bad and a failing exit,
    wherever it lies (first filler word, middle, last byte)."""
    good = open(env.kernel("small"), "rb").read()
    code_end = os.path.getsize(env.path("tests", "kernel", "test-kernel-code.bin"))
    for offset in (code_end, (code_end + len(good)) // 2, len(good) - 1):
        bad = bytearray(good)
        bad[offset] ^= 0x01
        path = env.file("bad-%x.bin" % offset, bytes(bad))
        status, out, _ = run_and_report(virt_machine(mem="512M") + SEMIHOSTING
                                        + ["-kernel", path], 20)
        report = rig.kernel_report(out)
        if report is None or report["body"] != "bad" or status == 0:
            raise Failure("a kernel with a flipped bit at %#x was not caught "
                          "(status %d):\n%s" % (offset, status, out))
        if "kernel body checksum failed" not in "\n".join(rig.judge(report, rig.Expect(
                entry=0x40010000, r1=0xFFFFFFFF, r2=0x48000000))):
            raise Failure("the judge accepted a corrupt body")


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
            args = loader_run(env, virt_machine(hyp), VIRT, kernel, dst, psr,
                              r0=0x5678 if fw else 0, r1=0x1234, flags=fl,
                              tree=tree, tree_dst=0x48000000)
            status, out, _ = run_and_report(args, 20)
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
                raise Failure("loader row psr=%#x hyp=%s flags=%#x: expected %s, "
                              "MMU %d; got:\n%s" % (psr, hyp, fl, want, mmu, out))


# ---------------------------------------------------------------- the image


def qemu_kernel_case(image_name, timeout=30, hyp=False):
    """QEMU's own loader: the image at 0x40010000, entered in SVC mode (HYP
    with virtualization=on) with r1 = 0xffffffff and r2 = its tree."""
    def run(env):
        img = env.image(image_name)
        load, dest = 0x40010000, 0x40008000
        hvbar = None
        if hyp:
            vec = img.sym("hyp_reentry_vectors")
            hvbar = lambda v: v != 0 and v % 32 == 0 and (v - vec) % 32 == 0  # noqa: E731
        expect = rig.Expect(entry=dest, r1=0xFFFFFFFF, r2=0x48000000,
                            mode="hyp" if hyp else "svc", hvbar=hvbar,
                            section_map="built", code_mibs=img.code_mibs(load, dest))
        check_boot(virt_machine(hyp, mem="512M") + SEMIHOSTING + ["-kernel", img.bin],
                   expect, timeout=timeout)
    return Case(run, image_name, timeout=timeout + 60)


CASES["QemuKernelSmall"] = qemu_kernel_case("image")
CASES["QemuKernelLarge"] = qemu_kernel_case("image_large", timeout=240)
CASES["QemuKernelHyp"] = qemu_kernel_case("image", hyp=True)


@case("QemuVersatilepb", image="image")
def qemu_versatilepb(env):
    """A board whose loader passes ATAGS (r2 = 0x100) and a machine number
    (r1 = 0x183) to an image at 0x10000 on an ARM926 with RAM from 0."""
    img = env.image("image")
    load, dest = 0x10000, 0x8000
    expect = rig.Expect(entry=dest, r1=0x183, r2=0x100, section_map="built", map_attr=0x1E,
                        code_mibs=img.code_mibs(load, dest, moves=False))
    check_boot(["-M", "versatilepb", "-cpu", "arm926", "-m", "128M", "-nographic",
                "-monitor", "none"] + SEMIHOSTING + ["-kernel", img.bin], expect)


@case("UBootBootz", image="image")
def uboot_bootz(env):
    """U-Boot loads the image at 0x42000000 and starts it with bootz."""
    img = env.image("image")
    env_txt = b"bootdelay=0\nbootcmd=bootz 0x42000000 - 0x40000000\n"
    txt = env.file("env.txt", env_txt)
    env_bin = os.path.join(env.tmp, "env.bin")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_bin, txt], check=True,
                   stdin=subprocess.DEVNULL)
    with open(env_bin, "r+b") as f:
        f.truncate(64 << 20)
    load, dest = 0x42000000, 0x40008000
    args = virt_machine(mem="1G") + SEMIHOSTING + [
        "-bios", UBOOT,
        "-drive", "if=pflash,unit=1,format=raw,file=%s,readonly=on" % env_bin,
    ] + rig.device_loader(img.bin, load)
    expect = rig.Expect(entry=dest, r1=0, r2=lambda v: v != 0,
                        section_map="built", code_mibs=img.code_mibs(load, dest))
    check_boot(args, expect, timeout=30)


def loader_case(image_name, load, *, psr=0x1D3, hyp=False, machine=None,
                place=VIRT, tree="virt", tree_dst=0x48000000, dest=None,
                moves=None, map_attr=0x0E, section_map="built", r1=0x8E0, r2=0,
                kernel_past_fixup=None, vpidr=0):
    """A bootloader-style entry at offset 0 through the test loader.  tree:
    "virt" (QEMU's), a device-tree source, or None (then r2 is passed as
    given).  moves:
    whether the image must move itself (checked through the gdb stub);
    kernel_past_fixup: how far the kernel must end beyond the running
    startup_fixup_and_unpack (a check of the fixture itself); vpidr: a main
    ID register for the image to see (the loader, started in HYP mode, sets
    VPIDR and enters from supervisor mode)."""
    def run(env):
        img = env.image(image_name)
        d = dest if dest is not None else place["ram"] + 0x8000
        fixup = load + img.sym("startup_fixup_and_unpack")
        if kernel_past_fixup is not None and d + img.kernel_size - fixup != kernel_past_fixup:
            raise Failure("fixture: the kernel ends %d bytes past the running "
                          "startup_fixup_and_unpack, not %d"
                          % (d + img.kernel_size - fixup, kernel_past_fixup))
        if tree == "virt":
            tree_path = env.virt_tree(hyp)
        elif tree:
            tree_path = env.tree_from_source("tree", tree)
        else:
            tree_path = None
        flags = rig.F_R2_TREE if tree_path else 0
        args = loader_run(env, machine or virt_machine(hyp), place, img.bin, load, psr,
                          r1=r1, r2=r2, flags=flags, tree=tree_path, tree_dst=tree_dst,
                          vpidr=vpidr)
        mode = "hyp" if psr & 0x1F == 0x1A else "svc"
        hvbar = None
        if mode == "hyp":
            vec = img.sym("hyp_reentry_vectors")
            hvbar = (load + vec) if moves is False else (
                lambda v, vec=vec: v != 0 and v % 32 == 0 and (v - vec) % 32 == 0)
        expect = rig.Expect(entry=d, r1=r1, r2=tree_dst if tree_path else r2, mode=mode,
                            hvbar=hvbar, section_map=section_map, map_attr=map_attr,
                            code_mibs=img.code_mibs(load, d, moves),
                            midr=vpidr or None)
        check_boot(args, expect, timeout=30,
                   break_at=fixup if moves is not None else None,
                   want_hit=None if moves is None else not moves)
    return Case(run, image_name)


# The image at the kernel's own destination: the kernel overlaps it.
CASES["LoaderSelfMove"] = loader_case("image", 0x40008000, moves=True)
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
# RAM from 0 and the image at 0: RAM start 0, so the kernel goes to 0x8000
# and the image must move.
CASES["LoaderAddressZero"] = loader_case(
    "image", 0x0, machine=none_machine("cortex-a15"), place=NONE, tree=None, r1=0,
    moves=True)
# The image at 0 with a tree whose only bank starts at 2 MiB: the kernel
# goes to 0x208000, no move, and the image runs with displacement 0.
CASES["LoaderAddressZeroNoMove"] = loader_case(
    "image", 0x0, machine=none_machine("cortex-a15"), place=NONE,
    tree="/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;"
         " memory@200000 { device_type = \"memory\"; reg = <0x200000 0xfe00000>; }; };",
    tree_dst=0x0FF00000, dest=0x208000, moves=False)

# Word-aligned (not 32-byte-aligned) load addresses, in place and moving.
CASES["LoaderLoadWordAligned"] = loader_case("image", 0x41000004, moves=False)
CASES["LoaderLoadWordAlignedSelfMove"] = loader_case("image", 0x40008004, moves=True)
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
    dest=0x40208000, moves=False)
# The large kernel with its destination above the image's arena: no move
# whatever the kernel's size.
CASES["LoaderLargeKernelAboveImage"] = loader_case(
    "image_large", 0x40000000, tree=_BANK_FROM % (0x40600000, 0x40600000, 0x3FA00000),
    dest=0x40608000, moves=False)

for _mode, _psr in (("Svc", 0x1D3), ("Sys", 0x1DF), ("Abt", 0x1D7), ("Und", 0x1DB),
                    ("Irq", 0x1D2), ("Usr", 0x1D0), ("Hyp", 0x1DA)):
    CASES["LoaderEntry" + _mode] = loader_case("image", 0x41000000, psr=_psr,
                                               hyp=_psr == 0x1DA, moves=False)
# HYP on a GIC with the system-register interface (the stub enables it).
CASES["LoaderEntryHypGicV3"] = loader_case(
    "image", 0x41000000, psr=0x1DA, hyp=True, moves=False,
    machine=virt_machine(True, "gic-version=3"))
# Entered in HYP and moving: the copy's HYP vectors must be installed.
CASES["LoaderEntryHypSelfMove"] = loader_case("image", 0x40008000, psr=0x1DA, hyp=True,
                                              moves=True)
# Older cores on RAM from 0, no tree: caches_on_vmsa_v4 / v6 maps (attribute
# 0x1e), and a v7 core without a VMSA that builds no map at all.
CASES["LoaderArm926"] = loader_case("image", 0x10000, machine=none_machine("arm926"),
                                    place=NONE, tree=None, r1=0, map_attr=0x1E)
CASES["LoaderArm1136"] = loader_case("image", 0x10000, machine=none_machine("arm1136"),
                                     place=NONE, tree=None, r1=0, map_attr=0x1E)
CASES["LoaderCortexR5"] = loader_case("image", 0x10000, machine=none_machine("cortex-r5"),
                                      place=NONE, tree=None, r1=0, section_map="untouched")


def firmware_case(hyp, mmu, psr):
    """Entry at startup_from_firmware_stub as the UEFI stub makes it."""
    def run(env):
        img = env.image("image")
        load, dest, tree_dst = 0x44000000, 0x40208000, 0x43000000
        flags = rig.F_FIRMWARE | (rig.F_MMU if mmu else 0)
        args = loader_run(env, virt_machine(hyp), VIRT, img.bin, load, psr,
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
        check_boot(args, expect, timeout=30)
    return Case(run, "image")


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
            raise Failure("the image has no symbol halt_with_message")
        halt += load
        args = virt_machine(mem="512M") + SEMIHOSTING + ["-kernel", img.bin]
        with rig.Qemu(args, gdb=True) as q:
            gdb = rig.GdbRemote(q.gdb_port)
            try:
                gdb.set_breakpoint(halt)
                gdb.resume()
                stop = gdb.wait_stop(20)
                if stop is None or not stop.startswith(("T", "S")):
                    raise Failure("halt_with_message at %#x was never reached (stop %r); "
                                  "output:\n%s" % (halt, stop, q.output()))
                regs, _ = gdb.registers()
                text = gdb.read_string(regs[0])
                if text != message:
                    raise Failure("halt_with_message got %r, expected %r" % (text, message))
                gdb.clear_breakpoint(halt)
                # Now it must stay in the halt routine's loop.
                pcs = []
                for _ in range(3):
                    gdb.resume()
                    time.sleep(0.3)
                    if gdb.interrupt() is None:
                        raise Failure("QEMU did not stop on interrupt")
                    pcs.append(gdb.registers()[0][15])
                end = halt + (halt_size or 0x100)
                if not all(halt <= pc < end for pc in pcs) or len(set(pcs)) != 1:
                    raise Failure("after the halt the PC was %s, not one loop inside "
                                  "halt_with_message [%#x, %#x)"
                                  % ([hex(p) for p in pcs], halt, end))
            finally:
                gdb.close()
            if q.wait(0) is not None or rig.kernel_report(q.output()):
                raise Failure("QEMU ended or the kernel ran after a fatal payload:\n"
                              + q.output())
        print("halted with %r at %#x" % (text, pcs[0]))
    return Case(run, image_name)


CASES["HaltCorruptPayload"] = halt_case("image_corrupt", "XZ-compressed data is corrupt")
CASES["HaltTruncatedPayload"] = halt_case("image_truncated", "XZ-compressed data is corrupt")
CASES["HaltCrc64Payload"] = halt_case(
    "image_crc64", "Input was encoded with settings that are not supported by this XZ decoder")
CASES["HaltBadMagicPayload"] = halt_case(
    "image_bad_magic", "Input is not in the XZ format (wrong magic bytes)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", help="the host build directory")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("case", nargs="?")
    args = ap.parse_args()
    if args.list:
        # For CMake: one "name timeout image" line per case ("-": no image).
        for name, c in CASES.items():
            print(name, c.timeout, c.image or "-")
        return 0
    if args.case not in CASES or not args.build:
        ap.error("give --build and one of: " + ", ".join(CASES))
    with tempfile.TemporaryDirectory(prefix="systest-") as tmp:
        try:
            CASES[args.case].run(Env(os.path.abspath(args.build), tmp))
        except Failure as e:
            print("FAIL %s: %s" % (args.case, e))
            return 1
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
