#!/usr/bin/env python3
"""The stack-guard slot of the global offset table, watched under QEMU with
the image running away from its link address.

libfdt reads __stack_chk_guard through a GOT slot, and the memory-start
check calls libfdt before the start-up has displaced the table.  While it
does, the slot must hold the guard's running address; once the check has
returned it must hold the link address again (so that the fix-up, which adds
the displacement to every slot, leaves it right); after the fix-up every
slot holds its link address plus the displacement.

Usage: got_pin_test.py BUILD_DIR
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import rig  # noqa: E402

LOAD = 0x40010000  # where QEMU's -kernel loader puts a raw image on virt


def main(build):
    image = os.path.join(build, "target", "image", "image")
    syms = rig.elf_symbols(image + ".elf")
    data = open(image + ".bin", "rb").read()

    def sym(name):
        return syms[name][0]

    got, got_end = sym("global_offset_table"), sym("global_offset_table_end")
    link_slots = list(struct.unpack_from("<%dI" % ((got_end - got) // 4), data, got))
    guard = sym("__stack_chk_guard")
    if guard not in link_slots:
        return ["no GOT slot holds __stack_chk_guard's link address %#x" % guard]
    slot = got + 4 * link_slots.index(guard)

    # Each stop: where, and what the guard's slot must hold there.
    stops = [
        ("fdt_next_node", guard + LOAD, "inside libfdt, before the fix-up"),
        ("startup_caches_decision", guard, "after the memory-start check"),
        ("unpack_kernel_image", guard + LOAD, "after the fix-up"),
    ]
    faults = []
    args = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512M", "-nographic", "-monitor", "none",
            "-nic", "none", "-semihosting", "-kernel", image + ".bin"]
    with rig.Qemu(args, gdb=True) as q:
        gdb = rig.GdbRemote(q.gdb_port)
        try:
            for name, want, when in stops:
                at = sym(name) + LOAD
                gdb.set_breakpoint(at)
                gdb.resume()
                stop = gdb.wait_stop(20)
                regs, _ = gdb.registers()
                gdb.clear_breakpoint(at)
                if stop is None or regs[15] != at:
                    faults.append("never stopped at %s (%#x)" % (name, at))
                    break
                value = struct.unpack("<I", gdb.read_memory(slot + LOAD, 4))[0]
                if value != want:
                    faults.append("guard slot %s holds %#x, not %#x" % (when, value, want))
                if name == "unpack_kernel_image":
                    running = struct.unpack("<%dI" % len(link_slots),
                                            gdb.read_memory(got + LOAD, got_end - got))
                    for i, (link, now) in enumerate(zip(link_slots, running)):
                        if now != link + LOAD:
                            faults.append("GOT slot %d holds %#x after the fix-up, not %#x"
                                          % (i, now, link + LOAD))
            gdb.resume()
        finally:
            gdb.close()
        status = q.wait(30)
        out = q.output()
    report = rig.kernel_report(out)
    if status != 0 or report is None or report.get("body") != "ok":
        faults.append("the kernel did not report a good boot (status %s):\n%s" % (status, out))
    return faults


if __name__ == "__main__":
    problems = main(sys.argv[1])
    for p in problems:
        print("FAIL: " + p)
    print("1 passed, 0 failed" if not problems else "0 passed, 1 failed")
    sys.exit(1 if problems else 0)
