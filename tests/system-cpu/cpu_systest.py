#!/usr/bin/env python3
"""System tests of the processor-level start-up: every QEMU processor model
boots the image; HYP entry on both interrupt-controller versions and the
hypervisor stub's HVC calls; the RAM start taken from device trees; the
section map at the edges of the address space; the ranges the clean routine
cleans.  A table of cases on the harness of tests/system (rig.py).

    cpu_systest.py --build BUILD_DIR CASE      run one case
    cpu_systest.py --list                      list the cases
"""

import contextlib
import os
import struct
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "kernel"))
import decoder_filler  # noqa: E402
import rig  # noqa: E402
import systest  # noqa: E402

IMAGE = "image"
# Every QEMU model, with the attribute value that its row's caches-on
# routine gives the cacheable sections (0x1e up to the ARM11 row, 0x0e for
# the CPUID-scheme row), or None where no section map is built (a
# protection unit, or a CPUID-scheme core without a VMSA).
MODELS = {
    "arm926": 0x1E, "arm946": None, "arm1026": 0x1E, "arm1136": 0x1E,
    "arm1136-r2": 0x1E, "arm1176": 0x0E, "arm11mpcore": 0x0E, "sa1100": 0x1E,
    "sa1110": 0x1E, "ti925t": 0x1E, "pxa250": 0x1E, "pxa270": 0x1E,
    "cortex-a7": 0x0E, "cortex-a8": 0x0E, "cortex-a9": 0x0E, "cortex-a15": 0x0E,
    "cortex-r5": None,
}

CASES = {}


def direct_args(cpu, load, mem="256M"):
    """QEMU's generic loader puts the image at `load` in RAM from 0 and
    starts it there with r0 = r1 = r2 = 0."""
    return lambda img: (
        ["-M", "none", "-cpu", cpu, "-m", mem, "-nographic", "-monitor", "none"]
        + rig.SEMIHOSTING
        + ["-device", "loader,file=%s,addr=%#x,cpu-num=0,force-raw=on" % (img.bin, load)])


def direct_expect(img, load, attr):
    """No device tree: the RAM start is the load address rounded down by
    PROVISIONAL_RAM_START_MASK, and the kernel goes KERNEL_IMAGE_OFFSET
    above it."""
    dest = (load & img.sym("PROVISIONAL_RAM_START_MASK")) + img.sym("KERNEL_IMAGE_OFFSET")
    return rig.Expect(entry=dest, r1=0, r2=0,
                      section_map="untouched" if attr is None else "built",
                      map_attr=attr or 0, code_mibs=img.code_mibs(load, dest))


def direct_case(cpu, load, mem="256M", attr=0x0E, image=IMAGE):
    def run(env):
        img = env.image(image)
        rig.check_boot(direct_args(cpu, load, mem)(img), direct_expect(img, load, attr),
                           timeout=30)
    return rig.Case(run, image)


for _cpu, _attr in MODELS.items():
    CASES["Matrix_" + _cpu.replace("-", "_")] = direct_case(_cpu, 0x10000, attr=_attr)

# The decoder's ARM paths (word copies by distance and alignment, bit
# decoding, CRC32 and the branch filter on words) on an ARMv4, an ARMv5 and
# an ARMv7 core, each unpacking the kernels built to reach them
# (tests/kernel/decoder_filler.py); body=ok says every byte came out right.
for _kind in decoder_filler.KERNELS:
    for _cpu in ("sa1100", "arm926", "cortex-a15"):
        CASES["Decoder_%s_%s" % (_kind, _cpu.replace("-", "_"))] = direct_case(
            _cpu, 0x10000, attr=MODELS[_cpu], image="image_decoder_" + _kind)

# RAM up to 4 GiB: the window from 0xf8000000 wraps in 32 bits and holds
# nothing, so only the running code's two MiB are cacheable.
CASES["SectionMapWindowWraps"] = direct_case("cortex-a15", 0xF8100000, mem="4G")
CASES["SectionMapWindowWrapsArm926"] = direct_case("arm926", 0xF8100000, mem="4G",
                                                   attr=0x1E)
# The code in the last MiB: it is mapped cacheable, and there is no MiB after it.
CASES["SectionMapCodeInLastMiB"] = direct_case("cortex-a15", 0xFFF00000, mem="4G")


VIRT_KERNEL_LOAD = 0x40010000   # where -M virt's loader puts a -kernel image
VIRT_RAM = rig.VIRT["ram"]


def hyp_machine(cpu="cortex-a15", gic=2):
    """-M virt entering its -kernel image in HYP mode (at 0x40010000)."""
    return ["-M", "virt,virtualization=on,gic-version=%d" % gic, "-cpu", cpu, "-m", "512M",
            "-nographic", "-monitor", "none", "-nic", "none"]


def expect_hyp_kernel(img, hvbar_symbol):
    """The kernel entered in HYP mode, HVBAR at the image's hvbar_symbol."""
    dest = VIRT_RAM + img.sym("KERNEL_IMAGE_OFFSET")
    return rig.Expect(entry=dest, r1=0xFFFFFFFF, r2=0x48000000, mode="hyp",
                      hvbar=VIRT_KERNEL_LOAD + img.sym(hvbar_symbol), section_map="built",
                      code_mibs=img.code_mibs(VIRT_KERNEL_LOAD, dest))


def hyp_case(cpu, gic):
    """Entered in HYP mode by QEMU's own loader: the stub must leave HYP
    neutral (on GICv3 also through the system-register interface), and the
    kernel must come in in HYP mode with the HYP MMU and cache off and HVBAR
    at the image's re-entry vectors."""
    def run(env):
        img = env.image(IMAGE)
        rig.check_boot(hyp_machine(cpu, gic) + rig.SEMIHOSTING + ["-kernel", img.bin],
                           expect_hyp_kernel(img, "hyp_reentry_vectors"), timeout=30)
    return rig.Case(run, IMAGE)


for _cpu in ("cortex-a7", "cortex-a15"):
    for _gic in (2, 3):
        CASES["Hyp_%s_gic%d" % (_cpu.replace("-", "_"), _gic)] = hyp_case(_cpu, _gic)


def hyp_neutral_case(cpu, gic):
    """Entered in HYP mode by the test loader, which leaves the hypervisor
    busy (traps in HCR, HCPTR and HSTR, every high HDCR bit with HPMN 5,
    made-up VPIDR and VMPIDR, SCTLR ITD, SED, WXN and UWXN, and on GICv3
    ICH_HCR.En): the stub must leave HCR, HCPTR and HSTR 0, HDCR with only
    its low five bits, VPIDR and VMPIDR the processor's own, those SCTLR
    bits clear and CP15BEN set, and on GICv3 ICC_HSRE's SRE and Enable set
    and ICH_HCR 0.  (An HSTR.T1 left set would trap the start-up's first
    SCTLR access in supervisor mode and the boot would never end.)"""
    def run(env):
        img = env.image(IMAGE)
        load = 0x41000000
        args = rig.loader_run(env, hyp_machine(cpu, gic), rig.VIRT, img.bin, load,
                                  0x1DA, r1=0x8E0, flags=rig.F_R2_TREE | rig.F_DIRTY_HYP,
                                  tree=env.virt_tree(True), tree_dst=0x48000000)
        status, out, _ = rig.run_and_report(args, 30)
        report = rig.kernel_report(out)
        expect = rig.Expect(entry=VIRT_RAM + img.sym("KERNEL_IMAGE_OFFSET"), r1=0x8E0,
                            r2=0x48000000, mode="hyp",
                            hvbar=load + img.sym("hyp_reentry_vectors"))
        bad = rig.judge(report, expect)
        if report is not None:
            def want(cond, text):
                if not cond:
                    bad.append(text)
            for name in ("hcr", "hcptr", "hstr"):
                want(report[name] == 0, "%s=%#x, expected 0" % (name, report[name]))
            want(report["hdcr"] == 5, "hdcr=%#x, expected 5 (HPMN kept, the rest cleared)"
                 % report["hdcr"])
            want(report["vpidr"] == report["midr"], "vpidr=%#x is not the MIDR" % report["vpidr"])
            want(report["vmpidr"] == report["mpidr"],
                 "vmpidr=%#x is not the MPIDR %#x" % (report["vmpidr"], report["mpidr"]))
            want(report["sctlr"] & 0x180180 == 0,
                 "sctlr=%#x: ITD, SED, WXN or UWXN still set" % report["sctlr"])
            want(report["sctlr"] & 0x20, "sctlr=%#x: CP15BEN clear" % report["sctlr"])
            if gic == 3:
                want(report["hsre"] & 0x9 == 0x9,
                     "hsre=%#x: SRE and Enable not set" % report["hsre"])
                want(report["ichhcr"] == 0, "ichhcr=%#x, expected 0" % report["ichhcr"])
            else:
                want(report["hsre"] == 0, "hsre=%#x on a core without the system-register "
                     "interface" % report["hsre"])
        if status != 0 and not bad:
            bad.append("QEMU exit status %d" % status)
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- QEMU output:\n" + out)
        print(out.strip().splitlines()[-1])
    return rig.Case(run, IMAGE)


for _gic in (2, 3):
    CASES["HypStubNeutral_gic%d" % _gic] = hyp_neutral_case("cortex-a15", _gic)


def tree(cells, nodes):
    """A device tree source with the given root cell counts and nodes."""
    ac, sc = cells
    return "/dts-v1/; / { #address-cells = <%d>; #size-cells = <%d>; %s };" % (ac, sc, nodes)


def memory(props, name="memory"):
    return '%s { device_type = "memory"; %s };' % (name, props)


# The image at 0x41000000 on -M virt (RAM 0x40000000-0x7fffffff): the
# provisional RAM start is 0x40000000; the tree decides the RAM start (None:
# the provisional one stands), and the kernel goes KERNEL_IMAGE_OFFSET above.
RAM_START_CASES = {
    # No bank holds 0x40000000: the lowest start, rounded up to 2 MiB.
    "RamStartRoundsUp": (tree((1, 1), memory("reg = <0x40300001 0x10000000>;")),
                         0x40400000),
    # "talvo,usable-memory" wins over "reg".
    "RamStartUsableMemory": (tree((1, 1), memory(
        "talvo,usable-memory = <0x40a00000 0x1000000>; reg = <0x40000000 0x40000000>;")),
        0x40A00000),
    # Two cells each; an entry above 4 GiB does not count.
    "RamStartCells64": (tree((2, 2), memory(
        "reg = <0x1 0x0 0x0 0x10000000  0x0 0x40600000 0x0 0x1000000>;")), 0x40600000),
    # A bank that holds the provisional start keeps it, whatever bank comes
    # first.
    "RamStartBankHolds": (tree((1, 1), memory("reg = <0x48000000 0x100000>;", "memory@48")
                               + memory("reg = <0x40000000 0x40000000>;", "memory@40")),
                          None),
    # The lowest start above the last 2 MiB boundary would wrap to 0 when
    # rounded: the provisional start stands.
    "RamStartNoWrap": (tree((1, 1), memory("reg = <0xffe00001 0x10>;")), None),
}
for _name, (_dts, _ram) in RAM_START_CASES.items():
    CASES[_name] = systest.loader_case(IMAGE, 0x41000000, tree=_dts, ram=_ram)

# The running code outside the window: the tree puts the RAM start at
# 0x40000000, whose window ends at 0x50000000, where the image runs.  Its
# two MiB must still be cacheable.
CASES["SectionMapCodeOutsideWindow"] = systest.loader_case(
    IMAGE, 0x50000000, tree=tree((1, 1), memory("reg = <0x40000000 0x8000000>;")),
    ram=0x40000000)

# A StrongARM (ARMv4 without Thumb, so without BX) handed a device tree: read
# when it is 8-byte aligned (the bank moves the RAM start to 0x400000);
# refused without running libfdt when it is not (libfdt's own refusal would
# return through a BX), so the provisional start 0 stands.
for _name, (_tree_dst, _ram) in {"RamStartAlignedTreeSa1100": (0x80000, 0x400000),
                                 "RamStartMisalignedTreeSa1100": (0x80004, None)}.items():
    CASES[_name] = systest.loader_case(
        IMAGE, 0x01000000, machine=rig.none_machine("sa1100"), place=rig.NONE,
        tree=tree((1, 1), memory("reg = <0x00400000 0x08000000>;")), tree_dst=_tree_dst,
        ram=_ram, map_attr=0x1E)


# Rows no QEMU model matches, reached by a made-up main ID register (VPIDR,
# set by the loader in HYP mode; the image is entered in supervisor mode and
# reads the value as MIDR).  Only rows without routines can be reached this
# way: the routines of the older rows use CP15 operations that the ARMv7 core
# under them does not have.  Each must leave caches and MMU untouched, so no
# section map is written.
for _name, _midr in {"0PreArm7": 0x41560300,           # implementer ARM, older format
                     "1Arm7v3": 0x41007100,           # ARM7 format, ARMv3, part 0x710
                     "6Arm7Other": 0x41807300,      # ARM7 format, not 0x72x/0x74x
                     "18Armv6NotArm11": 0x4107c000,  # ARMv6, part outside 0xbxx
                     "18Arch3": 0x4103a000}.items():  # architecture field 3
    CASES["VpidrRow" + _name] = systest.loader_case(
        IMAGE, 0x41000000, hyp=True, vpidr=_midr, section_map="untouched")


# ---------------------------------------------------------------- under gdb


def set_register(gdb, number, value):
    """r0-r15, through a read and a write of the whole register block (this
    gdb stub takes no single-register writes)."""
    block = bytearray(bytes.fromhex(gdb.command("g")))
    struct.pack_into("<I", block, 4 * number, value)
    if gdb.command("G" + block.hex()) != "OK":
        raise rig.Failure("the gdb stub refused to write register %d" % number)


def run_to(gdb, addr, timeout=20):
    """Resumes until the breakpoint at addr; returns r0-r15 and the CPSR."""
    gdb.set_breakpoint(addr)
    gdb.resume()
    stop = gdb.wait_stop(timeout)
    gdb.clear_breakpoint(addr)
    if stop is None or not stop.startswith(("T", "S")):
        raise rig.Failure("%#x was never reached (stop %r)" % (addr, stop))
    regs, cpsr = gdb.registers()
    if regs[15] != addr:
        raise rig.Failure("stopped at %#x instead of %#x" % (regs[15], addr))
    return regs, cpsr


def step_over_breakpoint(gdb, addr):
    """Executes the instruction at the breakpoint addr, which stays set."""
    gdb.clear_breakpoint(addr)
    gdb._send("s")
    if gdb.wait_stop(5) is None:
        raise rig.Failure("no stop after a single step at %#x" % addr)
    gdb.set_breakpoint(addr)


@contextlib.contextmanager
def held_at_start(args):
    """QEMU with these arguments, held at its first instruction under the
    gdb stub: yields (QEMU, gdb)."""
    with rig.Qemu(args, gdb=True) as q:
        gdb = rig.GdbRemote(q.gdb_port)
        try:
            yield q, gdb
        finally:
            gdb.close()


def probed_boot(args_fn, load, probe):
    """A case: `probe`(gdb, image, load) works on the held machine and
    returns what the kernel's report must then satisfy; the boot goes on
    from where the probe left it and is judged."""
    def run(env):
        img = env.image(IMAGE)
        with held_at_start(args_fn(img)) as (q, gdb):
            expect = probe(gdb, img, load)
            gdb.resume()
            gdb.close()
            status = q.wait(20)
            out = q.output()
        failures = rig.judge(rig.kernel_report(out), expect)
        if status != 0 and not failures:
            failures.append("QEMU exit status %s" % status)
        if failures:
            raise rig.Failure("\n".join(failures) + "\n--- QEMU output:\n" + out)
        print(out.strip().splitlines()[-1])
    return rig.Case(run, IMAGE)


# ---------------------------------------------------------------- HVC calls


def hyp_args(img):
    return hyp_machine() + rig.SEMIHOSTING + ["-kernel", img.bin]


def at_hand_over_call(gdb, img, load):
    """Runs to the start-up's call of hyp_set_vectors for the hand-over,
    made from supervisor mode; returns the registers there."""
    regs, cpsr = run_to(gdb, load + img.sym("hyp_set_vectors"))
    if cpsr is not None and cpsr & 0x1F != 0x13:
        raise rig.Failure("hyp_set_vectors called with cpsr=%#x" % cpsr)
    return regs


def probe_unknown_function(gdb, img, load):
    """HVC with function 2 returns HYP_STUB_ERROR in supervisor mode and
    keeps every other register; function 0 (the start-up's own call,
    repeated afterwards) still works."""
    regs = at_hand_over_call(gdb, img, load)
    set_vectors = load + img.sym("hyp_set_vectors")
    hvc_at, after = set_vectors + 8, set_vectors + 12
    if struct.unpack("<I", gdb.read_memory(hvc_at, 4))[0] & 0x0FFFFFFF != 0x01400070:
        raise rig.Failure("no HVC at hyp_set_vectors + 8")
    set_register(gdb, 0, 2)
    set_register(gdb, 1, 0x12345678)
    set_register(gdb, 15, hvc_at)
    got, cpsr = run_to(gdb, after)
    if got[0] != 0x0BADCA11 or got[1] != 0x12345678:
        raise rig.Failure("function 2 gave r0=%#x r1=%#x, expected 0x0badca11 and "
                              "r1 kept" % (got[0], got[1]))
    if cpsr is not None and cpsr & 0x1F != 0x13:
        raise rig.Failure("function 2 returned in mode %#x" % (cpsr & 0x1F))
    if got[2:15] != regs[2:15]:
        raise rig.Failure("function 2 changed registers r2-r14")
    for n in (0, 1, 14, 15):
        set_register(gdb, n, set_vectors if n == 15 else regs[n])
    return expect_hyp_kernel(img, "hyp_reentry_vectors")


def probe_jump(gdb, img, load):
    """hyp_jump (function 1) continues at its argument in HYP mode: sent to
    hand_over_to_kernel, it enters the kernel in HYP mode with the stub's
    vectors still installed."""
    at_hand_over_call(gdb, img, load)
    set_register(gdb, 0, load + img.sym("hand_over_to_kernel"))
    set_register(gdb, 15, load + img.sym("hyp_jump"))
    return expect_hyp_kernel(img, "hyp_stub_vectors")


CASES["HypStubUnknownFunction"] = probed_boot(hyp_args, VIRT_KERNEL_LOAD, probe_unknown_function)
CASES["HypStubJump"] = probed_boot(hyp_args, VIRT_KERNEL_LOAD, probe_jump)


def hvc_from_hyp(env):
    """An HVC executed in HYP mode while the stub's vectors are installed
    stops in the entry at offset 0x08 and goes nowhere else."""
    img = env.image(IMAGE)
    load = VIRT_KERNEL_LOAD
    with held_at_start(hyp_args(img)) as (_q, gdb):
        # Right after the start-up's call of hyp_stub_install, still in HYP.
        _, cpsr = run_to(gdb, load + img.sym("startup_entry") + 8)
        if cpsr is None or cpsr & 0x1F != 0x1A:
            raise rig.Failure("not in HYP mode after hyp_stub_install (cpsr %r)" % cpsr)
        set_register(gdb, 0, 0)
        set_register(gdb, 15, load + img.sym("hyp_set_vectors") + 8)
        pcs = []
        for _ in range(3):
            gdb.resume()
            time.sleep(0.2)
            if gdb.interrupt() is None:
                raise rig.Failure("QEMU did not stop on interrupt")
            regs, cpsr = gdb.registers()
            pcs.append((regs[15], cpsr & 0x1F if cpsr is not None else None))
    want = (load + img.sym("hyp_stub_vectors") + 8, 0x1A)
    if any(p != want for p in pcs):
        raise rig.Failure("after an HVC in HYP mode: pc/mode %s, expected %#x in HYP"
                              % ([(hex(a), m) for a, m in pcs], want[0]))
    print("stopped at %#x in HYP mode" % want[0])


CASES["HypStubHvcFromHyp"] = rig.Case(hvc_from_hyp, IMAGE)


# ---------------------------------------------------------------- clean ranges

# Coprocessor-operation encodings with the condition and the transfer
# register masked out (mask 0x0fff0fff).
DCCIMVAC = 0x0E070F3E       # clean and invalidate one data-cache line by address
WHOLE_DCACHE = 0x0E070F1E   # clean and invalidate the whole data cache
ICIALLU = 0x0E070F15        # invalidate the instruction cache


def executes(gdb, addr, cpsr):
    """Whether the instruction at addr executes with these flags (the
    routines use the conditions AL, EQ and NE)."""
    cond = struct.unpack("<I", gdb.read_memory(addr, 4))[0] >> 28
    z = bool(cpsr & 0x40000000)
    if cond not in (0x0, 0x1, 0xE):
        raise rig.Failure("unexpected condition %#x at %#x" % (cond, addr))
    return cond == 0xE or z == (cond == 0x0)


def find_operation(gdb, start, size, pattern):
    """The address of the one coprocessor operation matching pattern in
    [start, start + size)."""
    words = struct.unpack("<%dI" % (size // 4), gdb.read_memory(start, size))
    hits = [start + 4 * i for i, w in enumerate(words) if w & 0x0FFF0FFF == pattern]
    if len(hits) != 1:
        raise rig.Failure("expected one operation %#x in the clean routine, found %d"
                              % (pattern, len(hits)))
    return hits[0]


def clean_calls(gdb, img, load, calls):
    """Stopped where the kernel is about to be entered (caches already off),
    calls clean_caches_for_range once per (start, end, mark) and records the
    lines cleaned one by one, the whole-cache cleans executed and the
    instruction-cache invalidations: one (lines, whole, icache) per call.
    Leaves the machine ready to enter the kernel as before."""
    entry = load + img.sym("hand_over_to_kernel")
    saved, _ = run_to(gdb, entry)
    routine, size = img.syms["caches_clean_v7"]
    ops = {name: find_operation(gdb, load + routine, size, pattern)
           for name, pattern in (("line", DCCIMVAC), ("whole", WHOLE_DCACHE),
                                 ("icache", ICIALLU))}
    results = []
    for start, end, mark in calls:
        for n, v in ((0, start), (1, end), (4, saved[4] | mark), (14, entry),
                     (15, load + img.sym("clean_caches_for_range"))):
            set_register(gdb, n, v)
        for addr in list(ops.values()) + [entry]:
            gdb.set_breakpoint(addr)
        lines, whole, icache = [], 0, 0
        while True:
            gdb.resume()
            stop = gdb.wait_stop(20)
            if stop is None or not stop.startswith(("T", "S")):
                raise rig.Failure("the clean of [%#x, %#x) did not return" % (start, end))
            regs, cpsr = gdb.registers()
            pc = regs[15]
            if pc == entry:
                break
            if pc == ops["line"]:
                lines.append(regs[0])
            elif pc == ops["whole"]:
                whole += executes(gdb, pc, cpsr)
            elif pc == ops["icache"]:
                icache += 1
            step_over_breakpoint(gdb, pc)
        for addr in list(ops.values()) + [entry]:
            gdb.clear_breakpoint(addr)
        want = dict((n, saved[n]) for n in (6, 7, 8, 13))
        want[4] = saved[4] | mark
        changed = [n for n, v in want.items() if regs[n] != v]
        if changed:
            raise rig.Failure("the clean changed the kept registers %s" % changed)
        results.append((lines, whole, icache))
    set_register(gdb, 4, saved[4])
    set_register(gdb, 15, entry)
    return results


def clean_case(args_fn, load, expect_fn, calls):
    """calls: (start, end, mark, lines cleaned, whole-cache cleans)."""
    def probe(gdb, img, load):
        got = clean_calls(gdb, img, load, [c[:3] for c in calls])
        for (start, end, mark, lines, whole), (g_lines, g_whole, g_icache) in zip(calls, got):
            if g_lines != lines or g_whole != whole or g_icache != 1:
                raise rig.Failure(
                    "clean [%#x, %#x) mark %d: lines %s, whole %d, icache %d; expected "
                    "lines %s, whole %d, icache 1" % (
                        start, end, mark, [hex(a) for a in g_lines], g_whole, g_icache,
                        [hex(a) for a in lines], whole))
        return expect_fn(img)
    return probed_boot(args_fn, load, probe)


def line_calls(line):
    """The line-by-line cases for a smallest data-cache line of `line` bytes."""
    return [
        (0x40000000, 0x40000000, 0, [], 0),               # empty, on a boundary
        (0x40000010, 0x40000011, 0, [0x40000000], 0),     # one byte inside a line
        (0x7FFFFFC0, 0x80000041, 0,                       # across 0x80000000
         list(range(0x7FFFFFC0, 0x80000041, line)), 0),
        (0x40000000, 0x40000100, 1, [], 0),               # mark set: no data side
    ]


# QEMU's Cortex-A15 and Cortex-A9 report 64- and 32-byte lines and no
# whole-cache maintenance; its ARM1176 reports whole-cache maintenance.
CASES["CleanLinesCortexA15"] = clean_case(
    lambda img: rig.virt_machine(mem="512M") + rig.SEMIHOSTING + ["-kernel", img.bin],
    VIRT_KERNEL_LOAD,
    lambda img: rig.Expect(entry=VIRT_RAM + img.sym("KERNEL_IMAGE_OFFSET"), r1=0xFFFFFFFF,
                           r2=0x48000000, section_map="built",
                           code_mibs=img.code_mibs(VIRT_KERNEL_LOAD,
                                                   VIRT_RAM + img.sym("KERNEL_IMAGE_OFFSET"))),
    line_calls(64))
CASES["CleanLinesCortexA9"] = clean_case(
    direct_args("cortex-a9", 0x10000), 0x10000,
    lambda img: direct_expect(img, 0x10000, 0x0E), line_calls(32))
CASES["CleanWholeArm1176"] = clean_case(
    direct_args("arm1176", 0x10000), 0x10000,
    lambda img: direct_expect(img, 0x10000, 0x0E),
    [(0x40000010, 0x40000011, 0, [], 1), (0x40000000, 0x40000100, 1, [], 0)])



# ---------------------------------------------------------------- caches off

TLBIALL = 0x0E080F17        # invalidate the TLBs


def off_tlb_case(cpu, executed):
    """caches_off_v7 invalidates the TLBs on a core with a VMSA and leaves
    the TLB operation alone on one without (it does not exist there)."""
    def probe(gdb, img, load):
        routine, size = img.syms["caches_off_v7"]
        at = find_operation(gdb, load + routine, size, TLBIALL)
        _, cpsr = run_to(gdb, at)
        ran = executes(gdb, at, cpsr)
        if ran != executed:
            raise rig.Failure("caches_off_v7 on %s %s the TLBs" % (
                cpu, "invalidated" if ran else "did not invalidate"))
        return direct_expect(img, load, MODELS[cpu])
    return probed_boot(direct_args(cpu, 0x10000), 0x10000, probe)


CASES["OffTlbCortexA15"] = off_tlb_case("cortex-a15", True)
CASES["OffNoTlbCortexR5"] = off_tlb_case("cortex-r5", False)

if __name__ == "__main__":
    sys.exit(rig.main(CASES))
