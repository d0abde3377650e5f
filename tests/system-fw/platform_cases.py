"""Cases of the firmware path's platform services under real firmware: the
random seed from the firmware's RNG (alone, after an earlier loader's seed,
and without any RNG), the TPM event log from an emulated TPM, and the PCI
bridges' bus mastering with and without "efi=disable_early_pci_dma"; under
the UEFI firmware and under U-Boot's bootefi.  Judged by the firmware-path
kernel's report (tests/fw-kernel/platform.cpp), the serial log and guest
memory read through the monitor after the kernel stops.

No seed byte is ever shown: the kernel judges the seed itself, and where a
case reads the seed from guest memory it only searches the log and memory
for it and names what it found, never the bytes."""
import contextlib
import hashlib
import struct

import rig

RANDOM_SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
FRESH = 32
HOLD = "fwkernel.hold"
# The seed an earlier loader leaves: bytes no memory holds by chance.
EARLIER_SEED = hashlib.sha512(b"seed an earlier loader left").digest()[:48]
RAM = (0x40000000, 1 << 30)          # -M virt with the firmware's 1 GiB
SCAN_CHUNK = 64 << 20

# Two bridge kinds at fixed slots of the root bus, each with a device
# behind it whose driver makes the firmware turn bus mastering on.
ROOT_PORT = "00.08.0"
PCI_BRIDGE = "00.09.0"
BRIDGED_DEVICES = (
    "-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x8",
    "-device", "virtio-rng-pci,bus=rp1",
    "-device", "pci-bridge,id=pb1,chassis_nr=2,bus=pcie.0,addr=0x9",
    "-device", "virtio-rng-pci,bus=pb1,addr=0x1")
RNG = ("-device", "virtio-rng-pci")
PCI_CLASS_BRIDGE = 0x0604
PCI_COMMAND_MEMORY = 0x0002
PCI_COMMAND_BUS_MASTER = 0x0004


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


# ---------------------------------------------------------------- judges of the report


def want_ok(report, keys):
    """The kernel's own verdicts must have been given (and be ok)."""
    return ["kernel verdict %s: %s" % (k, report.get(k, "not given")) for k in keys
            if report.get(k) != "ok"]


def seed_table(count):
    def judge(report):
        bad = want_ok(report, ("seed_memory_type", "seed_count_bounds", "seed_fresh_not_zero"))
        if rig.fw_number(report, "seed_count") != count:
            bad.append("seed table count %s, expected %#x" % (report.get("seed_count"), count))
        return bad
    return judge


def inherited_seed(report):
    return seed_table(FRESH + len(EARLIER_SEED))(report) + want_ok(report, ("seed_tail",))


def no_seed_table(report):
    if "table_random_seed" in report or "seed_count" in report:
        return ["a random-seed table without any RNG (count %s)" % report.get("seed_count")]
    return []


def tpm_event_log(report):
    """The crypto-agile log the firmware gives, its first entry the
    log-header event, its size what the kernel walks, its
    final-events size a whole number of the final-events table's events."""
    bad = want_ok(report, ("tpm_log_memory_type", "tpm_log_trailer_zero", "tpm_log_header_event",
                           "tpm_log_walk", "tpm_final_events_size"))
    if "table_tpm_event_log" not in report:
        bad.append("no TPM event-log table")
    if rig.fw_number(report, "tpm_log_format") != 2:
        bad.append("log format %s, expected 2 (crypto-agile)" % report.get("tpm_log_format"))
    if (rig.fw_number(report, "tpm_log_records") or 0) < 2:
        bad.append("the log holds %s records, expected the identifier event and measurements"
                   % report.get("tpm_log_records"))
    if "table_tcg2_final_events" not in report:
        bad.append("no final-events table from the firmware")
    return bad


def pci_functions(report):
    """{"BB.DD.F": (class word, command register)} as the kernel read them."""
    found = {}
    for key, value in report.items():
        if key.startswith("pci_") and ":" in str(value):
            cls, cmd = value.split(":")
            found[key[4:]] = (int(cls, 16), int(cmd, 16))
    return found


def bridges_mastering(on):
    def judge(report):
        functions = pci_functions(report)
        bad = []
        for where in (ROOT_PORT, PCI_BRIDGE):
            cls, cmd = functions.get(where, (None, None))
            if cls != PCI_CLASS_BRIDGE:
                bad.append("no PCI-to-PCI bridge at %s (class %s)" % (where, cls))
                continue
            if bool(cmd & PCI_COMMAND_BUS_MASTER) != on:
                bad.append("bridge %s command %#06x: bus mastering %s, expected %s"
                           % (where, cmd, "on" if cmd & 4 else "off", "on" if on else "off"))
            if not cmd & PCI_COMMAND_MEMORY:
                bad.append("bridge %s command %#06x: memory decoding lost" % (where, cmd))
        return bad
    return judge


# ---------------------------------------------------------------- judges of the log and memory


def no_warnings(text):
    return ["unexpected warning on the console: %r" % l.strip()
            for l in text.splitlines() if "WARNING:" in l]


def seed_shown(seed, text):
    """Whether any 4-byte run of seed appears in the log as hex (either byte
    order, either case, with or without blanks between bytes)."""
    flat = "".join(text.split()).lower()
    for i in range(len(seed) - 3):
        run = seed[i:i + 4]
        for form in (run, run[::-1]):
            if form.hex() in flat:
                return True
    return False


def read_seed(mon, output):
    """The seed table's address and its seed bytes, from guest memory."""
    address = rig.fw_number(rig.fw_kernel_report(output), "table_random_seed")
    count = struct.unpack("<I", mon.read_physical(address, 4))[0]
    return address, mon.read_physical(address + 4, min(count, 4096))


def find_in_ram(mon, needles):
    """{needle: every address of guest RAM at which it lies}, RAM read once."""
    places = {n: [] for n in needles}
    start, size = RAM
    longest = max(len(n) for n in needles)
    for chunk in range(start, start + size, SCAN_CHUNK):
        data = mon.read_physical(chunk, min(SCAN_CHUNK + longest - 1, start + size - chunk))
        for needle in needles:
            at = data.find(needle)
            while 0 <= at < SCAN_CHUNK:
                places[needle].append(chunk + at)
                at = data.find(needle, at + 1)
    return places


# The pieces of the earlier seed looked for: freeing a block overwrites
# part of it with the firmware's pool bookkeeping, so a block left unwiped
# shows only some of them.
SEED_PIECE = 8


def seed_pieces():
    return [EARLIER_SEED[i:i + SEED_PIECE] for i in range(0, len(EARLIER_SEED), SEED_PIECE)]


def seed_in_memory(mon, output):
    """Where each piece of the earlier loader's seed lies in the whole of
    RAM; and the seed bytes, for the log check."""
    address, seed = read_seed(mon, output)
    return {"table": address, "seed": seed, "places": find_in_ram(mon, seed_pieces())}


def seed_only_in_table(got):
    """The earlier seed lives on only behind the fresh bytes of the new
    table: the block it came in was wiped before it was freed."""
    behind = got["table"] + 4 + FRESH
    bad = []
    for i, piece in enumerate(seed_pieces()):
        places = got["places"][piece]
        at = behind + i * SEED_PIECE
        if at not in places:
            bad.append("the earlier seed's bytes %d-%d are not at %#x behind the fresh bytes"
                       % (i * SEED_PIECE, (i + 1) * SEED_PIECE - 1, at))
        others = ["%#x" % p for p in places if p != at]
        if others:
            bad.append("the earlier seed's bytes %d-%d survive elsewhere in RAM, at %s"
                       % (i * SEED_PIECE, (i + 1) * SEED_PIECE - 1, ", ".join(others)))
    return bad


def fresh_seed(mon, output):
    return {"seed": read_seed(mon, output)[1]}


# What a firmware keeps in the free part of its log area.
LOG_FILL = (0x00, 0xFF)
LOG_PEEK = 64


def firmware_log(mon, output):
    """The copied log, the firmware's own log (found in RAM by the copy's
    first bytes) and its final-events table's events, from guest memory."""
    report = rig.fw_kernel_report(output)
    table = rig.fw_number(report, "table_tpm_event_log")
    size, final_size = struct.unpack("<II", mon.read_physical(table, 8))
    copy = mon.read_physical(table + 9, size)
    originals = [mon.read_physical(p, size + LOG_PEEK)
                 for p in find_in_ram(mon, [copy[:256]])[copy[:256]] if p != table + 9]
    final = mon.read_physical(rig.fw_number(report, "table_tcg2_final_events") + 16 + final_size,
                              LOG_PEEK)
    return {"log": copy, "originals": originals, "later_final_events": final}


def copy_is_whole_log(got):
    """The copy is the firmware's log as it stood when the stub copied it:
    the firmware's log holds the same bytes, and behind them only what it
    logged after the copy (the final-events table's later events, which one
    firmware appends to its log too) or its empty fill; a last entry left out
    of the copy would lie there instead."""
    size = len(got["log"])
    whole = [o for o in got["originals"] if o[:size] == got["log"]]
    if not whole:
        return ["the firmware's own log was not found in RAM (%d places begin like the copy)"
                % len(got["originals"])]
    bad = []
    for original in whole:
        behind = original[size:]
        empty = len(set(behind)) == 1 and behind[0] in LOG_FILL
        if behind != got["later_final_events"] and not empty:
            bad.append("the firmware's log goes on behind the copied %#x bytes with a record "
                       "the copy lacks (%s)" % (size, behind[:16].hex()))
    return bad


# ---------------------------------------------------------------- the cases


def read_memory(inspects):
    def inspect(mon, output):
        got = {}
        for read in inspects:
            got.update(read(mon, output))
        return got
    return inspect


def platform_case(image, name, loader, options="", devices=(), tpm=False, earlier_seed=False,
                  judges=(), inspects=(), memory_judges=()):
    """One boot: loader "aavmf" (the shell starts the image, through the
    launcher when an earlier seed is to be installed first) or "uboot"
    (bootefi from memory), with these devices and options; judges(report)
    and memory_judges(what the inspects read from guest memory, one dict)
    return failures."""
    def run(env):
        img = env.image(image)
        words = [w for w in (options, HOLD if inspects else "") if w]
        if earlier_seed:
            words.append("fwkernel.seed_tail=%08x" % fnv1a(EARLIER_SEED))
        with contextlib.ExitStack() as stack:
            extra = list(devices) + (stack.enter_context(rig.swtpm(env)) if tpm else [])
            if loader == "uboot":
                bootargs = " ".join(words)
                args = rig.uboot_bootefi(env, img.bin, bootargs) + extra
            else:
                volume = rig.BootVolume(env)
                volume.add(name, img.bin)
                bootargs = " ".join([name] + words)
                line = bootargs
                if earlier_seed:
                    volume.add("launcher.efi", env.path("tests", "launcher", "launcher.efi"))
                    table = struct.pack("<I", len(EARLIER_SEED)) + EARLIER_SEED
                    # "@": the shell does not echo the line, which holds the seed.
                    line = "@launcher.efi image=%s table=%s:%s -- %s" % (
                        name, RANDOM_SEED_GUID, table.hex(), bootargs)
                args = rig.aavmf_shell(env, volume, [line], extra=extra)
            report, out, got = rig.check_firmware_boot(
                args, rig.FwExpect(bootargs=bootargs), timeout=180,
                inspect=read_memory(inspects) if inspects else None)
        text = rig.firmware_text(out)
        bad = no_warnings(text)
        for judge in judges:
            bad += judge(report)
        if got is not None:
            if "seed" in got and seed_shown(got["seed"], text):
                bad.append("seed bytes appear on the console")
            for judge in memory_judges:
                bad += judge(got)
        if bad:
            raise rig.Failure("\n".join(bad) + "\n--- QEMU output:\n" + text[-6000:])
        print(" ".join("%s=%s" % (k, v) for k, v in sorted(report.items())
                       if k.startswith(("seed_count", "tpm_log_size", "tpm_log_records",
                                        "tpm_log_final", "tpm_final", "pci_0"))))
    return rig.Case(run, image, timeout=240)


def add_cases(cases, image, name):
    """Registers the platform-service cases into the firmware-path table."""
    def case(**kw):
        return platform_case(image, name, **kw)

    cases["AavmfSeedFromRng"] = case(loader="aavmf", devices=RNG, judges=(seed_table(FRESH),),
                                     inspects=(fresh_seed,))
    cases["AavmfSeedAfterEarlierSeed"] = case(
        loader="aavmf", devices=RNG, earlier_seed=True, judges=(inherited_seed,),
        inspects=(seed_in_memory,), memory_judges=(seed_only_in_table,))
    # The firmware has no RNG of its own: without a device, no table and
    # no message.
    cases["AavmfSeedWithoutRng"] = case(loader="aavmf", judges=(no_seed_table,))
    cases["AavmfTpmEventLog"] = case(loader="aavmf", tpm=True, judges=(tpm_event_log,),
                                     inspects=(firmware_log,), memory_judges=(copy_is_whole_log,))
    cases["AavmfPciBridgesMasterOff"] = case(
        loader="aavmf", options="efi=disable_early_pci_dma", devices=BRIDGED_DEVICES,
        judges=(bridges_mastering(False),))
    cases["AavmfPciBridgesMasterOn"] = case(loader="aavmf", devices=BRIDGED_DEVICES,
                                            judges=(bridges_mastering(True),))
    # U-Boot has no RNG of its own either.
    cases["UBootBootefiSeedWithoutRng"] = case(loader="uboot", options="console=ttyAMA0",
                                               judges=(no_seed_table,))
    # U-Boot offers no PCI I/O protocol: the option finds no handle, says
    # nothing and leaves the bridges as U-Boot set them.
    cases["UBootBootefiPciWithoutPciIo"] = case(
        loader="uboot", options="efi=disable_early_pci_dma", devices=BRIDGED_DEVICES,
        judges=(bridges_mastering(True),))
    cases["UBootBootefiSeedAndTpm"] = case(
        loader="uboot", options="console=ttyAMA0", devices=RNG, tpm=True,
        judges=(seed_table(FRESH), tpm_event_log), inspects=(fresh_seed, firmware_log),
        memory_judges=(copy_is_whole_log,))
