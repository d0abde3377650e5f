"""The QEMU system-test rig: runs QEMU, speaks to its gdb stub, reads the
image's symbols, builds the test loader's config block and judges the test
kernel's report.  Standard library only."""

import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elf32  # noqa: E402

QEMU = os.environ.get("QEMU_SYSTEM_ARM", "qemu-system-arm")

# ---------------------------------------------------------------- ELF symbols


def elf_symbols(path):
    """Returns {name: (value, size)} of the ELF file's symbols (the first
    symbol of a name wins; file symbols are left out)."""
    symbols = {}
    for name, value, size, kind, _bind, _shndx in elf32.Elf(path).symbol_list:
        if name and kind != 4:  # not STT_FILE
            symbols.setdefault(name, (value, size))
    return symbols


# ---------------------------------------------------------------- QEMU runs


def _die_with_parent():
    """In the QEMU child: be killed when the harness dies, even by SIGKILL
    (a CTest timeout), so that no QEMU outlives its test."""
    try:
        import ctypes
        import signal
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Qemu:
    """One QEMU process: stdin from /dev/null, stdout and stderr into a
    file, killed on exit from the with-block whatever happened."""

    def __init__(self, args, gdb=False):
        self.gdb_port = None
        self.log = tempfile.TemporaryFile()
        for _attempt in range(3):
            full = [QEMU] + list(args)
            if gdb:
                self.gdb_port = free_port()
                full += ["-gdb", "tcp:127.0.0.1:%d" % self.gdb_port, "-S"]
            self.proc = subprocess.Popen(full, stdin=subprocess.DEVNULL,
                                         stdout=self.log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
            # Another process may have taken the free port in the meantime:
            # QEMU then gives up at once, and we try another one.
            if not gdb or self.wait(0.2) is None:
                break
            self.log.seek(0)
            self.log.truncate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        self.log.close()

    def wait(self, timeout):
        """The exit status, or None when QEMU still runs after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


class GdbRemote:
    """The few packets of the GDB remote protocol that the tests need."""

    def __init__(self, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.buf = b""

    def close(self):
        self.sock.close()

    def _send(self, payload):
        body = payload.encode()
        packet = b"$" + body + b"#%02x" % (sum(body) & 0xFF)
        self.sock.sendall(packet)

    def _read_packet(self, timeout):
        """Reads one packet, acknowledging it; None on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(rb"\$([^#]*)#[0-9a-fA-F]{2}", self.buf)
            if m:
                self.buf = self.buf[m.end():]
                self.sock.sendall(b"+")
                return m.group(1).decode()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            # Acknowledgements ('+') never occur inside the replies we ask for.
            self.buf += chunk.replace(b"+", b"")

    def command(self, payload, timeout=5.0):
        self._send(payload)
        reply = self._read_packet(timeout)
        if reply is None:
            raise TimeoutError("no reply from the gdb stub to %r" % payload)
        return reply

    def registers(self):
        """r0-r15 and the CPSR."""
        raw = bytes.fromhex(self.command("g"))
        regs = list(struct.unpack_from("<16I", raw, 0))
        # After r0-r15 QEMU sends eight 12-byte FPA registers and FPS.
        cpsr_off = 16 * 4 + 8 * 12 + 4
        cpsr = struct.unpack_from("<I", raw, cpsr_off)[0] if len(raw) >= cpsr_off + 4 else None
        return regs, cpsr

    def read_memory(self, addr, length):
        reply = self.command("m%x,%x" % (addr, length))
        if reply.startswith("E"):
            raise IOError("cannot read %d bytes at %#x: %s" % (length, addr, reply))
        return bytes.fromhex(reply)

    def read_string(self, addr, limit=256):
        data = self.read_memory(addr, limit)
        return data.split(b"\0", 1)[0].decode(errors="replace")

    def set_breakpoint(self, addr):
        if self.command("Z0,%x,4" % addr) != "OK":
            raise IOError("breakpoint at %#x refused" % addr)

    def clear_breakpoint(self, addr):
        self.command("z0,%x,4" % addr)

    def resume(self):
        self._send("c")

    def wait_stop(self, timeout):
        """The stop reply ('T05...', 'W00', ...) or None on timeout."""
        while True:
            reply = self._read_packet(timeout)
            if reply is None or reply[:1] in ("T", "S", "W", "X"):
                return reply

    def interrupt(self, timeout=5.0):
        self.sock.sendall(b"\x03")
        return self.wait_stop(timeout)


# ---------------------------------------------------------------- the kernel

KERNEL_LINE = re.compile(r"TALVO-TEST-KERNEL((?: [a-z0-9]+=[0-9a-f]+)+) body=(ok|bad)")
LOADER_ERROR = re.compile(r"TALVO-TEST-LOADER-ERROR.*")


def kernel_report(output):
    """The test kernel's fields as integers (and 'body'), or None."""
    m = KERNEL_LINE.search(output)
    if not m:
        return None
    fields = {k: int(v, 16) for k, v in re.findall(r"([a-z0-9]+)=([0-9a-f]+)", m.group(1))}
    fields["body"] = m.group(2)
    return fields


def fnv_words(words):
    h = 0x811C9DC5
    for w in words:
        h = ((h ^ w) * 0x01000193) & 0xFFFFFFFF
    return h


ZERO_MAP_HASH = fnv_words([0] * 4096)


def expected_section_map(table, attr, code_mib):
    """The flat section map that the start-up builds below the kernel
    destination: cacheable (attr) for the 256 MiB window from the table's
    address rounded down to 256 KiB and for the two MiB from code_mib, not
    cacheable elsewhere."""
    w = table & ~0x3FFFF
    e = (w + 0x10000000) & 0xFFFFFFFF
    entries = []
    for i in range(4096):
        base = i << 20
        inside = w <= base < e
        entries.append(base | 0xC02 | (attr if inside else 0x10))
    for m in (code_mib, code_mib + 1):
        if m < 4096:
            entries[m] = (m << 20) | 0xC00 | 0x04 | attr
    return entries


class Expect:
    """What the kernel entry contract demands in one case."""

    def __init__(self, entry, r1, r2, mode="svc", psr=None, hvbar=None,
                 section_map=None, map_attr=0x0E, code_mibs=(), midr=None):
        self.entry = entry
        self.midr = midr        # the main ID register the kernel must read
        self.r1 = r1
        self.r2 = r2            # an int, or a predicate
        self.mode = mode        # "svc", "hyp" or "psr" (exact mode and masks)
        self.psr = psr
        self.hvbar = hvbar      # an int, or a predicate
        self.section_map = section_map  # None, "built" or "untouched"
        self.map_attr = map_attr
        self.code_mibs = code_mibs


def judge(report, expect):
    """Checks the kernel's report against the kernel entry contract; returns
    the list of failures (empty when the contract holds)."""
    if report is None:
        return ["the test kernel printed no report"]
    bad = []

    def want(cond, text):
        if not cond:
            bad.append(text)

    cpsr = report["cpsr"]
    want(report["body"] == "ok", "kernel body checksum failed (payload unpacked wrongly)")
    want(report["r0"] == 0, "r0=%#x, expected 0" % report["r0"])
    want(report["r1"] == expect.r1, "r1=%#x, expected %#x" % (report["r1"], expect.r1))
    if callable(expect.r2):
        want(expect.r2(report["r2"]), "r2=%#x is not as expected" % report["r2"])
    else:
        want(report["r2"] == expect.r2, "r2=%#x, expected %#x" % (report["r2"], expect.r2))
    want(report["entry"] == expect.entry,
         "entered at %#x, expected %#x" % (report["entry"], expect.entry))
    want(not cpsr & 0x20, "entered in Thumb state (cpsr=%#x)" % cpsr)
    if expect.mode == "svc":
        want(cpsr & 0xDF == 0xD3,
             "cpsr=%#x: expected supervisor mode with IRQ and FIQ masked" % cpsr)
    elif expect.mode == "hyp":
        want(cpsr & 0x1F == 0x1A, "cpsr=%#x: expected HYP mode" % cpsr)
    else:
        want(cpsr & 0x1FF == expect.psr,
             "cpsr=%#x: expected mode and masks %#x as the stub left them" % (cpsr, expect.psr))
    want(report["sctlr"] & 0x5 == 0,
         "sctlr=%#x: MMU or data cache still on" % report["sctlr"])
    if expect.mode == "hyp" or cpsr & 0x1F == 0x1A:
        want(report["hsctlr"] & 0x5 == 0,
             "hsctlr=%#x: HYP MMU or data cache still on" % report["hsctlr"])
    if expect.hvbar is not None:
        ok = expect.hvbar(report["hvbar"]) if callable(expect.hvbar) else \
            report["hvbar"] == expect.hvbar
        want(ok, "hvbar=%#x is not the image's re-entry vectors" % report["hvbar"])

    if expect.midr is not None:
        want(report["midr"] == expect.midr,
             "midr=%#x, expected %#x" % (report["midr"], expect.midr))

    table = ((report["entry"] - 0x4000) & 0xFFFFFFFF) & ~0x3FFF
    want(report["maptab"] == table, "maptab=%#x, expected %#x" % (report["maptab"], table))
    if expect.section_map == "untouched":
        want(report["map"] == ZERO_MAP_HASH,
             "the 16 KiB below the kernel were written (map hash %#x) although "
             "the start-up must not build its section map here" % report["map"])
    elif expect.section_map == "built":
        candidates = {}
        for mib in expect.code_mibs:
            entries = expected_section_map(table, expect.map_attr, mib)
            candidates[fnv_words(entries)] = entries
        if report["map"] not in candidates:
            entries = expected_section_map(table, expect.map_attr, expect.code_mibs[0])
            m = report["entry"] >> 20
            bad.append(
                "section map hash %#x matches no expected map; probes: "
                "[%d]=%#x (want %#x) [%d]=%#x (want %#x) [%d]=%#x (want %#x)" % (
                    report["map"], m, report["mapm"], entries[m],
                    (m + 255) % 4096, report["mapm255"], entries[(m + 255) % 4096],
                    (m + 256) % 4096, report["mapm256"], entries[(m + 256) % 4096]))
    return bad


# ---------------------------------------------------------------- the loader

CONFIG_OFFSET = 0x100000
CONFIG_MAGIC = 0x4654434C
F_R2_TREE = 1
F_FIRMWARE = 2
F_MMU = 4
F_DIRTY_HYP = 8

MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17,
         "hyp": 0x1A, "und": 0x1B, "sys": 0x1F}


def loader_config(image_src, image_size, image_dst, psr, r0=0, r1=0, r2=0,
                  flags=0, tree_src=0, tree_size=0, tree_dst=0, entry=0,
                  scratch=0, vpidr=0):
    return struct.pack("<15I", CONFIG_MAGIC, image_src, image_size, image_dst,
                       tree_src, tree_size, tree_dst, entry, psr, r0, r1, r2,
                       flags, scratch, vpidr)


def device_loader(path, addr):
    return ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (path, addr)]
