"""Cases of the firmware path for the screen: the image boots the
firmware-path test kernel under the UEFI firmware with a display, and the
screen-information table the kernel finds must describe the frame buffer
in the mode the firmware reports for what "video=efifb:..." asked; the
kernel draws red, green and blue bars through the record alone and the
test reads the screen back through QEMU's monitor.  A blt-only display and
no display give no table; "list" prints the modes and waits for a key on
the serial console or ten seconds.  Under U-Boot's UEFI, what a frame
buffer device gives.

The launcher starts the image after reporting every Graphics Output
instance ("gop": what the firmware itself says about the modes) and with
the boot services watched ("watch": each install or removal of the table
and each 64-byte runtime-data pool as it happens).  Registered into
fw_systest.py's table."""
import os
import re
import struct
import time

import rig

IMAGE = "image_fw"
NAME = "image.efi"
LAUNCHER = "launcher.efi"
CASES = {}

RAMFB = ("-device", "ramfb")
BLT_ONLY = ("-device", "virtio-gpu-pci")
PIXEL_BIT_MASK = 2
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
LIST_WAIT = 10.0
# The first line after the graphics step: the stub's next message, or with
# "quiet" the kernel's first line.
AFTER_GRAPHICS = "(?:EFI stub: Using DTB from configuration table|TALVO-FW-KERNEL )"


# ---------------------------------------------------------------- what the firmware says


def firmware_modes(text):
    """The launcher's "gop" report: [{handle fields, "modes": {n: info}}]."""
    instances = {}
    for i, fields in re.findall(r"^LAUNCHER gop(\d+)=(conout:.*)$", text, re.M):
        inst = dict(kv.split(":", 1) for kv in fields.split(","))
        instances[int(i)] = {"conout": inst["conout"] == "1", "max": int(inst["max"]),
                             "mode": int(inst["mode"]), "fb": int(inst["fb"], 16),
                             "fbsize": int(inst["fbsize"], 16), "modes": {}}
    for i, m, fields in re.findall(r"^LAUNCHER gop(\d+)_mode(\d+)=(\S+)$", text, re.M):
        w, h, fmt, red, green, blue, rsvd, ppsl = fields.split(",")
        instances[int(i)]["modes"][int(m)] = dict(
            width=int(w), height=int(h), format=int(fmt), masks=tuple(
                int(x, 16) for x in (red, green, blue, rsvd)), ppsl=int(ppsl))
    return [instances[k] for k in sorted(instances)]


def mask_field(mask):
    """(size, position) of a colour mask: the span from its lowest set bit
    to its highest."""
    if mask == 0:
        return 0, 0
    low = (mask & -mask).bit_length() - 1
    return mask.bit_length() - low, low


def expected_record(fb, info):
    """The 64 bytes a kernel must find for a frame buffer at fb in the mode
    info: the record's layout, filled from what the firmware reported."""
    fmt = info["format"]
    if fmt == 0:
        channels = [(8, 0), (8, 8), (8, 16), (8, 24)]
    elif fmt == PIXEL_BIT_MASK:
        channels = [mask_field(m) for m in info["masks"]]
    else:
        channels = [(8, 16), (8, 8), (8, 0), (8, 24)]
    bpp = 32 if fmt != PIXEL_BIT_MASK else sum(size for size, _ in channels)
    line = (info["ppsl"] * bpp // 8) & 0xFFFF
    width, height = info["width"] & 0xFFFF, info["height"] & 0xFFFF
    rec = bytearray(64)
    rec[0x0F] = 0x70
    struct.pack_into("<HHHII", rec, 0x12, width, height, bpp, fb & 0xFFFFFFFF, line * height)
    struct.pack_into("<H8B", rec, 0x24, line, *[b for size, pos in channels for b in (size, pos)])
    struct.pack_into("<H", rec, 0x32, 1)
    struct.pack_into("<II", rec, 0x36, 3 if fb >> 32 else 1, fb >> 32)
    return bytes(rec)


def chosen_instance(instances):
    """The instance the image must describe: the console-out device's, when
    its current mode has a frame buffer format (0, 1 or 2), else the first
    such one."""
    usable = [g for g in instances if g["modes"].get(g["mode"], {}).get("format", 3) <= 2]
    usable.sort(key=lambda g: not g["conout"])
    return usable[0] if usable else None


# ---------------------------------------------------------------- the screen read back


def read_ppm(path):
    """(width, height, rgb bytes) of a binary PPM."""
    data = open(path, "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m or m.group(3) != b"255":
        raise rig.Failure("the screendump is no 8-bit PPM: %r" % data[:20])
    width, height = int(m.group(1)), int(m.group(2))
    return width, height, data[m.end():m.end() + width * height * 3]


BAR_COLOURS = ((255, 0, 0), (0, 255, 0), (0, 0, 255))


def check_bars(width, height, pixels):
    """The kernel's picture: bar i (red, green, blue) holds the columns x
    with x * 3 // width == i on every line.  Looked at along the edges and
    the middle line, at both sides of each bar's border; returns what is
    wrong."""
    bad = []
    columns = {0, width - 1}
    for i in (1, 2):
        start = -(-i * width // 3)
        columns |= {start - 1, start}
    for y in (0, 1, height // 2, height - 2, height - 1):
        for x in sorted(columns):
            got = tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])
            want = BAR_COLOURS[x * 3 // width]
            if got != want:
                bad.append("pixel (%d, %d) is %s, expected %s" % (x, y, got, want))
    return bad


# ---------------------------------------------------------------- a run


class Run:
    """One boot through the launcher; output: the serial log (as text);
    report: the kernel's; screen: (width, height, pixels) read back while
    the kernel held; gap: seconds from the mode list's prompt to the next
    stub line (None without a prompt)."""

    def __init__(self, env, options, devices, key=None, hold=True, fast=False, screen=None,
                 timeout=180):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(NAME, img.bin)
        volume.add(LAUNCHER, env.path("tests", "launcher", LAUNCHER))
        words = [NAME] + list(options) + ([rig.FW_HOLD] if hold else [])
        self.bootargs = " ".join(words)
        line = "%s gop watch image=%s -- %s" % (LAUNCHER, NAME, self.bootargs)
        if fast:
            # The boot manager starts the launcher, which takes its words
            # from launcher.opt: the shell does not start beside a blt-only
            # display.
            volume.add("launcher.opt", data=line.encode())
            args = rig.aavmf_fast(env, volume, env.path("tests", "launcher", LAUNCHER),
                                  extra=list(devices))
        else:
            args = rig.aavmf_shell(env, volume, [line], extra=list(devices))
        self.screen = None
        self.gap = None
        dump = os.path.join(env.tmp, "screen.ppm")
        with rig.Qemu(args, monitor=True, serial_input=True) as q:
            deadline = time.monotonic() + timeout
            first = q.wait_for(re.escape(LIST_PROMPT) + "|(?m:" + rig.FW_END.pattern + ")", timeout)
            if first and first.group(0) == LIST_PROMPT:
                shown = time.monotonic()
                if key is not None:
                    q.type_keys(key)
                if q.wait_for(re.escape(LIST_PROMPT) + r"(?s:.*)" + AFTER_GRAPHICS,
                              deadline - time.monotonic()):
                    self.gap = time.monotonic() - shown
            ended = q.wait_for(rig.FW_END, max(1, deadline - time.monotonic()))
            if ended and hold:
                with q.monitor() as mon:
                    mon.stop()
                    if screen is None:
                        mon.screendump(dump)
                    else:
                        mon.execute("screendump", filename=dump, device=screen)
                self.screen = read_ppm(dump)
            elif ended:
                q.wait(30)
            self.output = rig.firmware_text(q.output())
        self.report = rig.fw_kernel_report(self.output)
        self.instances = firmware_modes(self.output)

    def fail(self, problems):
        if problems:
            raise rig.Failure("\n".join(problems) + "\n--- output:\n" + self.output[-7000:])

    def judged(self, tables=(), allowed_errors=()):
        """The firmware path's own judgement, the errors a case provokes
        taken out of the log first."""
        text = "\n".join(l for l in self.output.splitlines()
                         if not any(e in l for e in allowed_errors))
        quiet = "quiet" in self.bootargs.split()
        return rig.judge_firmware(self.report, text, rig.FwExpect(bootargs=self.bootargs,
                                                                  tables=tables, quiet=quiet))

    def watched(self):
        return re.findall(r"^LAUNCHER watch_(\w+)=(\S+)$", self.output, re.M)


def describe(run, info):
    """What a passing case shows: the mode, where the record and the frame
    buffer lie, and whether the stub ran with alignment checking (SCTLR.A)
    on: the record's fields at 0x36 and 0x3A are not 4-byte aligned."""
    control = rig.fw_number(run.report, "cpu_state_entry_control")
    return "%dx%d format %d; record at %s; frame buffer memory type %s; stub SCTLR %s (A=%s)" % (
        info["width"], info["height"], info["format"], run.report.get("table_screen_info"),
        run.report.get("screen_fb_memory_type"), run.report.get("cpu_state_entry_control"),
        None if control is None else (control >> 1) & 1)


# ---------------------------------------------------------------- the cases


FORMAT_NAMES = {0: "rgb", 1: "bgr", 2: "", 3: "blt"}


def mode_list(gop):
    """The text "list" must print for the instance, as the firmware
    describes its modes."""
    lines = ["Available graphics modes are 0-%d" % (gop["max"] - 1),
             "  * = current mode", "  - = unusable mode"]
    for n, info in sorted(gop["modes"].items()):
        fmt = info["format"]
        depth = 0
        if fmt == PIXEL_BIT_MASK and any(info["masks"]):
            every = info["masks"][0] | info["masks"][1] | info["masks"][2] | info["masks"][3]
            depth = mask_field(every)[0]
        lines.append("Mode %3d %s%s: Resolution %dx%d-%s%s" % (
            n, "*" if n == gop["mode"] else " ", " " if fmt <= 2 else "-", info["width"],
            info["height"], FORMAT_NAMES.get(fmt, "xxx"), depth or ""))
    return "\n".join(lines + ["", LIST_PROMPT]) + "\n"


def check_listing(r, gop, key):
    """The list's text, and how long it waited: under a few seconds with a
    key, the whole wait without one."""
    bad = []
    want = mode_list(gop)
    if want not in r.output:
        bad.append("the mode list is not as the firmware's modes say; expected\n" + want)
    if r.gap is None:
        bad.append("the boot did not go on after the mode list")
    elif key is not None and r.gap > LIST_WAIT - 3:
        bad.append("the boot went on %.1f s after the key: the key did not end the wait" % r.gap)
    elif key is None and r.gap < LIST_WAIT - 0.5:
        bad.append("the boot went on %.1f s after the prompt, before the wait was over" % r.gap)
    return bad


def frame_buffer_case(options, resolution, errors=(), listing=False, key=None, devices=RAMFB,
                      **run_args):
    """ramfb: the record describes the mode of the given resolution as the
    firmware reported it (the frame buffer where the firmware said), lies
    in runtime-services data, was installed once and never withdrawn; the
    screen read back shows the kernel's bars at that resolution.  errors:
    the stub messages the request must print; listing: the mode list is
    printed, and its wait ended by key sent over the serial console (None:
    by the time-out); devices, run_args: the display devices and how Run
    boots and reads back."""
    def run(env):
        r = Run(env, options, devices, key=key, **run_args)
        bad = r.judged(tables=("screen_info",), allowed_errors=errors)
        for e in errors:
            if "EFI stub: ERROR: " + e not in r.output:
                bad.append("missing console line %r" % ("EFI stub: ERROR: " + e))
        gop = chosen_instance(r.instances)
        if gop is None:
            r.fail(bad + ["the launcher reported no instance with a frame buffer"])
        matches = [i for i in gop["modes"].values()
                   if (i["width"], i["height"]) == resolution]
        if not matches:
            r.fail(bad + ["the firmware offers no %dx%d mode" % resolution])
        info = matches[0]
        if listing:
            bad += check_listing(r, gop, key)
        elif LIST_PROMPT in r.output:
            bad.append("a mode list was printed without \"list\"")
        want = expected_record(gop["fb"], info)
        got = r.report.get("screen_info_bytes") if r.report else None
        if got != want.hex():
            bad.append("screen-information record\n  %s, expected\n  %s" % (got, want.hex()))
        if r.watched() != [("runtime_pool", "0x40:0x0"), ("screen_info", "install:0x0")]:
            bad.append("the image's table calls were %s: expected one 64-byte runtime-data pool "
                       "and one install" % r.watched())
        if r.screen is None:
            bad.append("no screendump")
        else:
            width, height, pixels = r.screen
            if (width, height) != resolution:
                bad.append("the display shows %dx%d, expected %dx%d"
                           % ((width, height) + resolution))
            else:
                bad += check_bars(width, height, pixels)
        r.fail(bad)
        print(describe(r, info) + ("; went on %.1f s after the prompt" % r.gap if listing else ""))
    return rig.Case(run, IMAGE, timeout=240)


# The modes the firmware's ramfb driver offers (0 640x480, 1 800x600, the
# one set at boot, 2 1024x768): the current one, each way of asking for
# another, and a resolution it does not have.
for _name, _options, _resolution, _errors in (
        ("Current", (), (800, 600), ()),
        ("ModeNumber", ("video=efifb:mode=2",), (1024, 768), ()),
        ("Resolution", ("video=efifb:1024x768",), (1024, 768), ()),
        ("ResolutionBgr", ("video=efifb:640x480-bgr",), (640, 480), ()),
        ("Auto", ("video=efifb:auto",), (1024, 768), ()),
        ("MissingResolution", ("video=efifb:1280x1024",), (800, 600),
         ("Couldn't find requested mode",)),
        ("MissingMode", ("video=efifb:mode=3",), (800, 600), ("Requested mode is invalid",))):
    CASES["Graphics" + _name] = frame_buffer_case(_options, _resolution, _errors)
# A blt-only display beside the frame buffer: the firmware then offers three
# instances, the frame buffer's and the blt-only display's (both marked as
# console-out devices) and the console splitter's (blt-only itself now);
# the frame buffer's is the one described.
CASES["GraphicsBesideBltOnly"] = frame_buffer_case(
    (), (800, 600), devices=BLT_ONLY + ("-device", "ramfb,id=ramfb"), fast=True, screen="ramfb")

# "list" leaves the mode as it is, after a key or the whole wait.
CASES["GraphicsListKey"] = frame_buffer_case(("video=efifb:list",), (800, 600), listing=True,
                                             key=b" ")
CASES["GraphicsListTimeout"] = frame_buffer_case(("video=efifb:list",), (800, 600),
                                                 listing=True)
# The list carries no level marker: "quiet" does not hide it.
CASES["GraphicsListQuiet"] = frame_buffer_case(("quiet", "video=efifb:list"), (800, 600),
                                               listing=True, key=b"q")


def no_table_case(devices, allocated):
    """A display without a frame buffer (allocated: the record is made,
    installed and withdrawn again, silently) or none at all (no Graphics
    Output: nothing is allocated or installed); either way no table reaches
    the kernel and the boot goes on without a message."""
    def run(env):
        r = Run(env, ("efi=debug",), devices, hold=False)
        bad = r.judged()
        if r.report and "table_screen_info" in r.report:
            bad.append("a screen-information table reached the kernel")
        want = [("runtime_pool", "0x40:0x0"), ("screen_info", "install:0x0"),
                ("screen_info", "remove:0x0")] if allocated else []
        if r.watched() != want:
            bad.append("the image's table calls were %s, expected %s" % (r.watched(), want))
        # The graphics step lies between these two messages and prints none.
        stub_lines = re.findall(r"^EFI stub: .*$", r.output, re.M)
        booting = "EFI stub: Booting Talvo Kernel..."
        after = stub_lines[stub_lines.index(booting) + 1:][:1] if booting in stub_lines else []
        if not after or not after[0].startswith("EFI stub: DEBUG: image addr"):
            bad.append("after %r came %r, not the kernel placement's message" % (booting, after))
        r.fail(bad)
        print("; ".join("instance %d: %d modes, current %d, formats %s" % (
            i, g["max"], g["mode"], sorted({m["format"] for m in g["modes"].values()}))
            for i, g in enumerate(r.instances)) or "no Graphics Output")
    return rig.Case(run, IMAGE, timeout=240)


CASES["GraphicsBltOnly"] = no_table_case(BLT_ONLY, allocated=True)
CASES["GraphicsNoDisplay"] = no_table_case((), allocated=False)


def uboot_case():
    """U-Boot's UEFI with a frame buffer device: the launcher says which
    Graphics Output instances it offers, and the image, started with
    bootefi, must describe the one with a frame buffer when there is one
    and otherwise boot on without a table and without a message."""
    def run(env):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(LAUNCHER, env.path("tests", "launcher", LAUNCHER))
        probe = rig.uboot_bootefi(env, LAUNCHER, LAUNCHER + " gop", volume=volume) + list(RAMFB)
        with rig.Qemu(probe) as q:
            q.wait(60)
            said = rig.firmware_text(q.output())
        if "LAUNCHER end" not in said:
            raise rig.Failure("the launcher did not report under U-Boot:\n" + said[-3000:])
        gop = chosen_instance(firmware_modes(said))
        bootargs = "console=ttyAMA0"
        args = rig.uboot_bootefi(env, img.bin, bootargs) + list(RAMFB)
        report, _, _ = rig.check_firmware_boot(
            args, rig.FwExpect(bootargs=bootargs, tables=("screen_info",) if gop else ()))
        bad = []
        if gop is None and "table_screen_info" in report:
            bad.append("a screen-information table without a Graphics Output instance")
        if gop is not None:
            want = expected_record(gop["fb"], gop["modes"][gop["mode"]])
            if report.get("screen_info_bytes") != want.hex():
                bad.append("screen-information record %s, expected %s"
                           % (report.get("screen_info_bytes"), want.hex()))
        if bad:
            raise rig.Failure("\n".join(bad))
        print("U-Boot offers %s" % (re.findall(r"^LAUNCHER (gop.*)$", said, re.M)))
    return rig.Case(run, IMAGE, timeout=180)


CASES["GraphicsUBootRamfb"] = uboot_case()


def given_up_case():
    """ramfb, and the launcher takes the memory the kernel placement needs:
    the record is made and installed at the graphics step, and when the
    placement fails the boot withdraws and frees it before returning; the
    launcher then finds no table."""
    def run(env):
        img = env.image(IMAGE)
        volume = rig.BootVolume(env)
        volume.add(NAME, img.bin)
        volume.add(LAUNCHER, env.path("tests", "launcher", LAUNCHER))
        line = "%s watch hold image=%s -- %s" % (LAUNCHER, NAME, NAME)
        args = rig.aavmf_shell(env, volume, [line], extra=list(RAMFB))
        with rig.Qemu(args) as q:
            q.wait(180)
            out = rig.firmware_text(q.output())
        watched = re.findall(r"^LAUNCHER watch_(\w+)=(\S+)$", out, re.M)
        want = [("runtime_pool", "0x40:0x0"), ("screen_info", "install:0x0"),
                ("screen_info", "remove:0x0")]
        bad = []
        if watched != want:
            bad.append("the image's table calls were %s, expected %s" % (watched, want))
        if "EFI stub: ERROR: Failed to relocate kernel" not in out:
            bad.append("the boot did not give up at the kernel placement")
        if "LAUNCHER table_screen_info=absent" not in out:
            bad.append("a screen-information table is left after the image returned")
        if re.search(r"^LAUNCHER pages_lost_type_6=", out, re.M):
            bad.append("runtime-services data pages were not given back")
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- output:\n" + out[-6000:])
        print("installed, then withdrawn: %s" % watched)
    return rig.Case(run, IMAGE, timeout=240)


CASES["GraphicsWithdrawnWhenTheBootGivesUp"] = given_up_case()
