#!/usr/bin/env python3
"""The stack-guard slot of the global offset table, watched under QEMU with
the image running away from its link address.

libfdt reads __stack_chk_guard through a GOT slot, and both the memory-start
check (bootloader path) and the UEFI stub (firmware path) call libfdt before
the start-up has displaced the table.  While they do, the slot must hold the
guard's running address; once they are done it must hold the link address
again (so that the fix-up, which adds the displacement to every slot, leaves
it right); after the fix-up every slot holds its link address plus the
displacement.  The firmware rows run where two different firmwares load the
image, found in guest memory after a first boot (seen: the UEFI firmware's
shell loads image_fw at 0x7c672000, U-Boot's bootefi at 0x7ddcf000; both
move with the image's size).

    got_pin_test.py --build BUILD_DIR CASE      run one case
    got_pin_test.py --list                      list the cases
"""
import os
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import rig  # noqa: E402

QEMU_KERNEL_LOAD = 0x40010000  # where QEMU's -kernel loader puts a raw image on virt


def guard_slot(img):
    """(slot's link address, every slot's link value)."""
    got, got_end = img.sym("global_offset_table"), img.sym("global_offset_table_end")
    link_slots = list(struct.unpack_from("<%dI" % ((got_end - got) // 4), img.data, got))
    guard = img.sym("__stack_chk_guard")
    if guard not in link_slots:
        raise rig.Failure("no GOT slot holds __stack_chk_guard's link address %#x" % guard)
    return got + 4 * link_slots.index(guard), link_slots


def watch_slot(args, img, load, stops, timeout=60):
    """Runs QEMU under the gdb stub through the stops (symbol, what the
    guard's slot must hold there, when); after the fix-up (unpack_kernel_image)
    every slot must be displaced.  Returns (faults, QEMU output)."""
    slot, link_slots = guard_slot(img)
    got, got_end = img.sym("global_offset_table"), img.sym("global_offset_table_end")
    faults = []
    with rig.Qemu(args, gdb=True) as q:
        gdb = rig.GdbRemote(q.gdb_port)
        try:
            for name, want, when in stops:
                at = img.sym(name) + load
                gdb.set_breakpoint(at)
                gdb.resume()
                stop = gdb.wait_stop(timeout)
                regs, _ = gdb.registers() if stop else ([0] * 16, None)
                gdb.clear_breakpoint(at)
                if stop is None or regs[15] != at:
                    faults.append("never stopped at %s (%#x)" % (name, at))
                    break
                value = struct.unpack("<I", gdb.read_memory(slot + load, 4))[0]
                if value != want:
                    faults.append("guard slot %s holds %#x, not %#x" % (when, value, want))
                if name == "unpack_kernel_image":
                    running = struct.unpack("<%dI" % len(link_slots),
                                            gdb.read_memory(got + load, got_end - got))
                    for i, (link, now) in enumerate(zip(link_slots, running)):
                        if now != link + load:
                            faults.append("GOT slot %d holds %#x after the fix-up, not %#x"
                                          % (i, now, link + load))
            gdb.resume()
        finally:
            gdb.close()
        q.wait(timeout)
        out = q.output()
    return faults, out


def qemu_kernel_pin(env):
    """Bootloader path: the memory-start check's libfdt calls."""
    img = env.image("image")
    guard = img.sym("__stack_chk_guard")
    load = QEMU_KERNEL_LOAD
    stops = [
        ("fdt_next_node", guard + load, "inside libfdt, before the fix-up"),
        ("startup_caches_decision", guard, "after the memory-start check"),
        ("unpack_kernel_image", guard + load, "after the fix-up"),
    ]
    args = rig.virt_machine(mem="512M") + rig.SEMIHOSTING + ["-kernel", img.bin]
    faults, out = watch_slot(args, img, load, stops)
    report = rig.kernel_report(out)
    if report is None or report.get("body") != "ok":
        faults.append("the kernel did not report a good boot:\n" + out)
    if faults:
        raise rig.Failure("\n".join(faults))


def find_running_image(mon, img, system_table, ram=0x40000000, size=1 << 30):
    """The page-aligned place in guest RAM where the image ran: a copy of its
    code whose stub global system_table holds the system table the kernel
    was handed (the firmware's file buffers hold copies too, and a loader
    may rewrite fields of the headers, which are left out)."""
    text, text_end = 0x1000, 0x1000 + img.sym("pe_text_size")
    key = img.data[text:text + 0x100]
    slot = img.sym("_ZN4stub12system_tableE")
    chunk = 64 << 20
    for base in range(ram, ram + size, chunk):
        data = mon.read_physical(base, chunk)
        pos = data.find(key)
        while pos >= 0:
            at = base + pos - text
            if at % 0x1000 == 0:
                copy = mon.read_physical(at, max(text_end, slot + 4))
                if (copy[text:text_end] == img.data[text:text_end]
                        and struct.unpack_from("<I", copy, slot)[0] == system_table):
                    return at
            pos = data.find(key, pos + 1)
    return None


def firmware_pin(machine):
    """Firmware path: the stub's libfdt calls where `machine` loads the
    image; machine(env, img, bootargs) gives QEMU's arguments."""
    def run(env):
        img = env.image("image_fw")
        guard = img.sym("__stack_chk_guard")
        # First boot: the kernel holds after its report, and the image is
        # looked for in memory; the firmware loads it there again next time.
        args = machine(env, img, rig.FW_HOLD)
        with rig.Qemu(args, monitor=True) as q:
            if not q.wait_for(rig.FW_END, 120):
                raise rig.Failure("the first boot did not reach the kernel:\n"
                                  + rig.firmware_text(q.output())[-4000:])
            report = rig.fw_kernel_report(q.output())
            with q.monitor() as mon:
                mon.stop()
                load = find_running_image(mon, img, int(report.get("system_table", "0"), 16))
        if load is None:
            raise rig.Failure("the running image was not found in guest memory")
        print("the image ran at %#x" % load)
        stops = [
            ("fdt_check_header", guard + load, "inside libfdt, called by the stub"),
            ("startup_from_firmware_stub", guard, "when the stub hands over"),
            ("unpack_kernel_image", guard + load, "after the fix-up"),
        ]
        faults, out = watch_slot(machine(env, img, ""), img, load, stops, timeout=120)
        if faults:
            raise rig.Failure("\n".join(faults) + "\n--- output:\n"
                              + rig.firmware_text(out)[-4000:])
        print("image loaded at %#x; guard slot pinned through the stub's libfdt calls" % load)
    return rig.Case(run, "image_fw", timeout=400)


def aavmf_machine(env, img, bootargs):
    volume = rig.BootVolume(env, "esp-%d" % len(os.listdir(env.tmp)))
    volume.add("image.efi", img.bin)
    return rig.aavmf_shell(env, volume, ["image.efi " + bootargs])


def uboot_machine(env, img, bootargs):
    return rig.uboot_bootefi(env, img.bin, bootargs)


CASES = {
    "StackGuardPin": rig.Case(qemu_kernel_pin, "image", timeout=90),
    "StackGuardPinAavmf": firmware_pin(aavmf_machine),
    "StackGuardPinUBootEfi": firmware_pin(uboot_machine),
}

if __name__ == "__main__":
    sys.exit(rig.main(CASES))
