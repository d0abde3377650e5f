#!/usr/bin/env python3
"""System tests of the firmware path: the image, carrying the firmware-path
test kernel, started as a UEFI application by the UEFI firmware for 32-bit
ARM (shell path with load options, fast path) and by U-Boot's UEFI
(bootefi, in SVC and in HYP mode, from memory and from a disk), judged by
the kernel's report and the serial log; the fatal path under real firmware
through the launcher; the kernel's own checks on a hand-made hand-over; and
the boot inputs ("dtb=" files, the initial RAM disk: boot_inputs_cases.py).
A table of cases on the harness of tests/system (rig.py).

    fw_systest.py --build BUILD_DIR CASE      run one case
    fw_systest.py --list                      list the cases
"""
import contextlib
import os
import re
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import rig  # noqa: E402
import platform_cases  # noqa: E402

IMAGE = "image_fw"
NAME = "image.efi"
CASES = {}


def summary(report):
    """What a passing case prints: where the kernel went and the processor
    state the stub found and left (the record's four words)."""
    keys = ("entry", "cpu_state_entry_cpsr", "cpu_state_entry_control",
            "cpu_state_exit_cpsr", "cpu_state_exit_control", "vamap")
    return " ".join("%s=%s" % (k, report.get(k)) for k in keys)


# ---------------------------------------------------------------- booted by firmware


def aavmf_shell_case(options, cpu="cortex-a15", **expect):
    """The shell starts the image from startup.nsh with these options; the
    stub gets "image.efi OPTIONS" as its load options."""
    def run(env):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(NAME, img.bin)
        line = (NAME + " " + options).strip()
        args = rig.aavmf_shell(env, volume, [line], cpu=cpu)
        report, _, _ = rig.check_firmware_boot(args, rig.FwExpect(bootargs=line, **expect))
        print(summary(report))
    return rig.Case(run, IMAGE, timeout=240)


def aavmf_devices_case(devices, tables, tpm=False):
    """The shell path with devices behind the firmware's protocols (and a
    fresh TPM emulator for the run): the tables the stub makes from them,
    and the firmware's own, reach the kernel, and the boot goes through as
    without."""
    def run(env):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(NAME, img.bin)
        line = NAME + " console=ttyAMA0"
        with contextlib.ExitStack() as stack:
            extra = list(devices) + (stack.enter_context(rig.swtpm(env)) if tpm else [])
            args = rig.aavmf_shell(env, volume, [line], extra=extra)
            report, _, _ = rig.check_firmware_boot(
                args, rig.FwExpect(bootargs=line, tables=tables))
        print(summary(report))
    return rig.Case(run, IMAGE, timeout=240)


def aavmf_fast_case():
    """The boot manager starts \\EFI\\BOOT\\BOOTARM.EFI at once; no load
    options, so no "bootargs"."""
    def run(env):
        img = env.image(IMAGE)
        args = rig.aavmf_fast(env, rig.BootVolume(env), img.bin)
        report, _, _ = rig.check_firmware_boot(args, rig.FwExpect(bootargs=None))
        print(summary(report))
    return rig.Case(run, IMAGE, timeout=240)


def uboot_case(bootargs, hyp=False, disk=False):
    """U-Boot's UEFI starts the image with bootefi, bootargs as its load
    options; with virtualization=on the stub runs in HYP mode with U-Boot's
    HYP translation on, and the kernel must be entered in HYP mode."""
    def run(env):
        img = env.image(IMAGE)
        volume = None
        path = img.bin
        if disk:
            volume = rig.BootVolume(env)
            volume.add(NAME, img.bin)
            path = NAME
        args = rig.uboot_bootefi(env, path, bootargs, hyp=hyp, volume=volume)
        vectors = img.sym("hyp_reentry_vectors")
        report, _, _ = rig.check_firmware_boot(
            args, rig.FwExpect(bootargs=bootargs, mode="hyp" if hyp else "svc",
                               hyp_vectors=img.data[vectors:vectors + 32]))
        print(summary(report))
    return rig.Case(run, IMAGE, timeout=120)


CASES["AavmfShellLoadOptions"] = aavmf_shell_case("console=ttyAMA0 root=/dev/vda rw")
CASES["AavmfFastPath"] = aavmf_fast_case()
# TCG2 from the emulated TPM: the firmware's final-events table and the
# stub's event-log table.
CASES["AavmfWithTpm"] = aavmf_devices_case((), ("tcg2_final_events", "tpm_event_log"), tpm=True)
# A frame buffer (Graphics Output) and an RNG: the screen-information and
# random-seed tables.
CASES["AavmfFramebufferAndRng"] = aavmf_devices_case(
    ("-device", "ramfb", "-device", "virtio-rng-pci"), ("screen_info", "random_seed"))
CASES["AavmfNovamap"] = aavmf_shell_case("efi=novamap", virtual_map=False)
CASES["AavmfCortexA7"] = aavmf_shell_case("console=ttyAMA0", cpu="cortex-a7")
CASES["AavmfQuiet"] = aavmf_shell_case("quiet", quiet=True)
CASES["UBootBootefiSvc"] = uboot_case("console=ttyAMA0 earlycon")
CASES["UBootBootefiHyp"] = uboot_case("console=ttyAMA0 earlycon", hyp=True)
CASES["UBootBootefiFromDisk"] = uboot_case("root=/dev/vda2", disk=True)


# ---------------------------------------------------------------- the fatal path

EFI_LOAD_ERROR = 0x80000001
EFI_NOT_FOUND = 0x8000000E
IMAGE_MEMORY_TYPES = (1, 2, 6)   # EfiLoaderCode, EfiLoaderData, EfiRuntimeServicesData
RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"


def launcher_report(output):
    return dict(re.findall(r"^LAUNCHER (\S+?)=(\S*)$", rig.firmware_text(output), re.M))


def given_up_case(launcher_words, options, status, lines, seed=False, files=(), left=()):
    """The launcher sets the scene (launcher_words) and starts the image
    with these options; the image must give up with this status, print
    these lines, free every page it took and leave installed only the
    processor-state table (with the hand-over words zero) and the tables
    named in left (those the boot installs before the step that fails:
    "memreserve"), besides any table installed before it ran (seed: a
    random-seed table).  files: (name, bytes, or a function of the
    environment that gives them) put on the boot volume."""
    def run(env):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(NAME, img.bin)
        volume.add("launcher.efi", env.path("tests", "launcher", "launcher.efi"))
        for name, data in files:
            volume.add(name, data=data(env) if callable(data) else data)
        # "@": the shell does not echo the line, which may hold seed bytes.
        words = ["@launcher.efi"] + list(launcher_words) + ["image=" + NAME]
        if seed:
            words.append("table=%s:10000000%s" % (RANDOM_SEED_GUID, "5a" * 16))
        words += ["--", NAME] + list(options)
        # A frame buffer, so that a screen-information table is made and
        # must be withdrawn again.
        args = rig.aavmf_shell(env, volume, [" ".join(words)], extra=["-device", "ramfb"])
        with rig.Qemu(args) as q:
            ended = q.wait(180)
            out = rig.firmware_text(q.output())
        got = launcher_report(out)
        bad = []

        def want(cond, msg):
            if not cond:
                bad.append(msg)

        want(ended is not None, "QEMU still ran after 180 s")
        want("end" in out.split("LAUNCHER ")[-1], "the launcher did not finish")
        want(got.get("load_status") == "0x0", "LoadImage: %s" % got.get("load_status"))
        want(got.get("start_status") == hex(status),
             "StartImage returned %s, expected %#x" % (got.get("start_status"), status))
        for line in lines:
            want(line in out, "missing console line %r" % line)
        # Pages the image's own allocations are typed as: loader code and
        # data, and the screen-information record's runtime data.  The
        # firmware's boot-services data may grow meanwhile (its own pools).
        kept = {t: got.get("pages_lost_type_%d" % t) for t in IMAGE_MEMORY_TYPES}
        want("pages_lost" in got and not any(kept.values()),
             "pages not given back: %s of types %s (first lost block %s)" % (
                 got.get("pages_lost"), kept, got.get("first_lost_block")))
        want(got.get("image_pages_free") == "ok", "the image's own pages are still taken")
        want(got.get("table_cpu_state") == "present", "no processor-state table left")
        state = got.get("cpu_state", "").split(",")
        want(len(state) == 4 and state[2:] == ["0x0", "0x0"],
             "processor-state table %s: hand-over words not zero" % got.get("cpu_state"))
        for name in ("memreserve", "screen_info", "tpm_event_log"):
            state = "present" if name in left else "absent"
            want(got.get("table_" + name) == state, "%s table %s" % (name, got.get("table_" + name)))
        want(got.get("table_random_seed") == ("present" if seed else "absent"),
             "random-seed table %s" % got.get("table_random_seed"))
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- output:\n" + out[-6000:])
        print("image loaded by LoadImage at %s; returned %s; processor state %s; pages taken "
              "meanwhile: %s" % (got.get("image_base"), got.get("start_status"),
                                 got.get("cpu_state"),
                                 {k: v for k, v in got.items() if k.startswith("pages_lost")}))
    return rig.Case(run, IMAGE, timeout=240)


def fatal_case(seed):
    """The launcher takes the free memory the placement needs: the image
    gives up with the placement's status."""
    return given_up_case(["hold"], ["efi=debug"], EFI_NOT_FOUND,
                         ("EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.",
                          "EFI stub: ERROR: Failed to relocate kernel"), seed=seed)


def launcher_sees_leak(env):
    """The fatal-path cases' page check can fail: the launcher starts a
    second launcher that keeps 16 pages of loader data and returns, and the
    first must report them (and the status the second returned)."""
    volume = rig.BootVolume(env)
    volume.add("launcher.efi", env.path("tests", "launcher", "launcher.efi"))
    args = rig.aavmf_shell(env, volume, [
        "launcher.efi image=launcher.efi -- launcher.efi leak return"])
    with rig.Qemu(args) as q:
        q.wait(180)
        out = rig.firmware_text(q.output())
    got = launcher_report(out)
    lost = int(got.get("pages_lost_type_2", "0"), 16)
    if got.get("start_status") != "0x80000015" or lost < 16 or got.get("leak_status") != "0x0":
        raise rig.Failure("the leak went unseen: status %s, loader-data pages lost %d\n%s"
                          % (got.get("start_status"), lost, out[-4000:]))
    print("seen: %d pages of loader data kept by the image" % lost)


CASES["LauncherSeesALeak"] = rig.Case(launcher_sees_leak, timeout=240)
CASES["LauncherRelocateFails"] = fatal_case(seed=False)
CASES["LauncherRelocateFailsSeedKept"] = fatal_case(seed=True)
platform_cases.add_cases(CASES, IMAGE, NAME)


# ---------------------------------------------------------------- the kernel's own checks

# A hand-made hand-over for the kernel, entered by the test loader as the
# start-up would enter it: the places of everything the firmware path hands
# over, on -M virt with RAM from 0x40000000.
BASE = 0x40200000
TREE = 0x43000000
MAP = 0x43200000
TABLES = 0x43300000          # processor state, then the memory reservation
SYSTEM = 0x44000000          # runtime data: system table, runtime services,
RUNTIME_SERVICES = SYSTEM + 0x1000   # configuration-table array
CONFIG = SYSTEM + 0x2000
DESC_SIZE = 48               # more than the record's 40, as firmware may give
RUNTIME = 1 << 63
CPU_STATE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"


def guid_bytes(text):
    parts = text.split("-")
    return struct.pack("<IHH", int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)) + \
        bytes.fromhex(parts[3] + parts[4])


def descriptor(kind, phys, pages, virt=0, attr=0):
    return struct.pack("<IIQQQQ", kind, 0, phys, virt, pages, attr).ljust(DESC_SIZE, b"\0")


def hand_over(reserve_offset, reserve_size, fault=None):
    """The blobs (address, bytes) and the tree source of one hand-over, the
    reserved region at reserve_offset above BASE; fault names one thing
    made wrong."""
    # Runtime regions in map order with the virtual addresses the packing
    # from 0x20000000 gives them: 64 KiB steps that keep the offset within
    # 64 KiB, 2 MiB alignment for a 2 MiB-aligned region of 2 MiB or more
    # (the last one is not aligned), then the region of the system table.
    packed = [(0x80000000, 1, 0x20000000), (0x9FE00000, 512, 0x20200000),
              (0x8F123000, 3, 0x20403000), (0x9F003000, 512, 0x20413000)]
    virt_data = 0x20620000
    if fault == "unpacked":
        packed[2] = (0x8F123000, 3, 0x20413000)
    reserved_kind = 7 if fault == "reserve-free" else 2
    descs = [
        descriptor(reserved_kind, BASE + reserve_offset, reserve_size // 0x1000),
        descriptor(2, TREE, 0x400),                               # tree, map, tables
    ] + [descriptor(5, phys, pages, virt, RUNTIME | 0xF) for phys, pages, virt in packed] + [
        descriptor(6, SYSTEM, 16, virt_data, RUNTIME | 0xF),      # runtime data
        descriptor(7, 0x45000000, 0x1000),
    ]
    mmap = b"".join(descs)
    system = bytearray(0x1000)
    struct.pack_into("<QIIII", system, 0, 0x5453595320494249, 0x20046, 72, 0, 0)
    struct.pack_into("<III", system, 56, virt_data + 0x1000, 0, 2)   # RT, boot (gone), count
    struct.pack_into("<I", system, 68, virt_data + 0x2000)           # ConfigurationTable
    runtime = struct.pack("<Q", 0x56524553544E5552)
    config = (guid_bytes(CPU_STATE_GUID) + struct.pack("<I", TABLES)
              + guid_bytes(MEMRESERVE_GUID) + struct.pack("<I", TABLES + 0x100))
    cpu_state = struct.pack("<4I", 0x600001D3, 0xC5187D, 0x600001D3, 0xC5187D)
    reserve = b"\0" * 15 + (b"\1" if fault == "memreserve" else b"\0")
    size = 0xFFFFFFFF if fault == "placeholder" else len(mmap)
    dts = ('/dts-v1/; / { #address-cells = <2>; #size-cells = <2>; chosen {'
           ' bootargs = "fixture console=ttyAMA0";'
           ' talvo,uefi-system-table = <0 %#x>; talvo,uefi-mmap-start = <0 %#x>;'
           ' talvo,uefi-mmap-size = <%#x>; talvo,uefi-mmap-desc-size = <%d>;'
           ' talvo,uefi-mmap-desc-ver = <1>; }; };' % (SYSTEM, MAP, size, DESC_SIZE))
    blobs = [(MAP, mmap), (SYSTEM, bytes(system)), (RUNTIME_SERVICES, runtime),
             (CONFIG, config), (TABLES, cpu_state), (TABLES + 0x100, reserve)]
    return blobs, dts


def fixture_case(fault, expected):
    """The kernel, handed a made-up firmware hand-over, must pass the judge
    when nothing is wrong and name the one fault otherwise."""
    def run(env):
        img = env.image(IMAGE)
        blobs, dts = hand_over(img.sym("KERNEL_RESERVE_OFFSET"), img.sym("KERNEL_RESERVE_SIZE"),
                               fault)
        tree = env.tree_from_source("handover", dts)
        kernel = env.path("tests", "fw-kernel", "fw-kernel.bin")
        dest = BASE + img.sym("KERNEL_IMAGE_OFFSET")
        args = rig.loader_run(env, rig.virt_machine(), rig.VIRT, kernel, dest, 0x1D3,
                              r0=0, r1=0xFFFFFFFF, r2=TREE)
        args += rig.device_loader(tree, TREE)
        for i, (addr, data) in enumerate(blobs):
            args += rig.device_loader(env.file("blob%d.bin" % i, data), addr)
        status, out, _ = rig.run_and_report(args, 30)
        report = rig.fw_kernel_report(out)
        failures = rig.judge_fw_report(report, rig.FwExpect(bootargs="fixture console=ttyAMA0"))
        if expected is None:
            if failures or status != 0:
                raise rig.Failure("a sound hand-over was judged bad (status %s):\n%s\n%s"
                                  % (status, "\n".join(failures), out))
        elif not any(expected in f for f in failures):
            raise rig.Failure("the fault %r was not reported as %r; judged:\n%s\n%s"
                              % (fault, expected, "\n".join(failures), out))
        print("%s: %s" % (fault or "sound", "; ".join(failures) or "all checks pass"))
    return rig.Case(run, timeout=60)


for _fault, _expected in {None: None,
                          "unpacked": "runtime map mixed",
                          "memreserve": "memreserve_zero",
                          "placeholder": "mmap_no_placeholder",
                          "reserve-free": "loader_data_reserved"}.items():
    CASES["KernelHandOver" + ("".join(w.title() for w in _fault.split("-"))
                              if _fault else "Sound")] = fixture_case(_fault, _expected)

import boot_inputs_cases  # noqa: E402
CASES.update(boot_inputs_cases.cases(sys.modules[__name__]))
import graphics_cases  # noqa: E402
CASES.update(graphics_cases.CASES)

if __name__ == "__main__":
    sys.exit(rig.main(CASES))
