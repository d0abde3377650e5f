"""The system-test harness: every system test (bootloader path, processors,
the GOT pin, the EFI applications, the firmware path) is a table of cases on
this one module.  It starts QEMU with its machine arguments, the gdb stub
and the monitor (QMP on a socket: guest memory with pmemsave, screendump),
the loaders (QEMU's own -kernel, U-Boot's bootz and its UEFI bootefi, the
test loader, the UEFI firmware with a fresh variables file and a FAT boot
volume on its shell path and its fast path), a TPM emulator per run, reads
the build's outputs and their symbols, parses both test kernels' reports
and judges them against the kernel entry contract.  Standard library only.

A case file builds a dict {name: Case} and ends with
sys.exit(rig.main(CASES)); CMake registers one CTest test per case
(tests/system/CMakeLists.txt, systest_register)."""

import argparse
import contextlib
import fcntl
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elf32  # noqa: E402

QEMU = os.environ.get("QEMU_SYSTEM_ARM", "qemu-system-arm")


def read_layout_header():
    """The plain numeric facts of startup/layout.h ({name: value}), for the
    judges of reports from runs that carry no image to read symbols from."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                        "startup", "layout.h")
    facts = {}
    with open(path) as f:
        for m in re.finditer(r"^#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\s*$", f.read(), re.M):
            facts[m.group(1)] = int(m.group(2), 0)
    return facts


LAYOUT = read_layout_header()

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


# What the UEFI firmware prints once it has reached its boot manager, and
# how long that may take on a busy machine (it takes a second or two).
FIRMWARE_READY = r"BdsDxe: "
FIRMWARE_READY_SECONDS = 60


class Qemu:
    """One QEMU process: stdin from /dev/null, stdout and stderr into a
    file, killed on exit from the with-block whatever happened.  gdb: held
    at its first instruction with the gdb stub on a free port; monitor: a
    QMP socket, reached through .monitor(); serial_input: stdin is a pipe,
    through which .type_keys() sends bytes to the serial console."""

    def __init__(self, args, gdb=False, monitor=False, serial_input=False):
        self.gdb_port = None
        self.log = tempfile.TemporaryFile()
        # QEMU writes through the same open file description that output()
        # reads (a read that moved the shared offset let a write of QEMU's
        # overwrite the log's first bytes): output() reads with pread, and
        # append mode keeps QEMU's writes at the end after a restart's
        # truncation.
        fd = self.log.fileno()
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)
        self.qmp_dir = tempfile.mkdtemp(prefix="qmp-") if monitor else None
        self.qmp_path = os.path.join(self.qmp_dir, "qmp.sock") if monitor else None
        stall_restarts = 1
        for _attempt in range(3):
            full = [QEMU] + list(args)
            if monitor:
                full += ["-qmp", "unix:%s,server=on,wait=off" % self.qmp_path]
            if gdb:
                self.gdb_port = free_port()
                full += ["-gdb", "tcp:127.0.0.1:%d" % self.gdb_port, "-S"]
            self.proc = subprocess.Popen(full, stdin=subprocess.PIPE if serial_input
                                         else subprocess.DEVNULL,
                                         stdout=self.log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
            # Another process may have taken the free port in the meantime:
            # QEMU then gives up at once, and we try another one.
            retry = gdb and self.wait(0.2) is not None
            # Now and then (about one run in twenty under a full machine)
            # the UEFI firmware stops after its banner, long before it
            # could start anything: that run is started once more.
            if not retry and not gdb and stall_restarts and AAVMF_CODE in " ".join(args):
                if not self.wait_for(FIRMWARE_READY, FIRMWARE_READY_SECONDS) \
                        and self.proc.poll() is None:
                    stall_restarts -= 1
                    retry = True
                    print("(the UEFI firmware stalled before its boot manager; started again)",
                          file=sys.stderr)
                    self.kill()
            if not retry:
                break
            self.log.seek(0)
            self.log.truncate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        self.log.close()
        if self.qmp_dir:
            shutil.rmtree(self.qmp_dir, ignore_errors=True)

    def monitor(self, timeout=10.0):
        """A QMP connection to this QEMU."""
        return Monitor(self.qmp_path, timeout)

    def wait_for(self, pattern, timeout):
        """Waits until the output matches pattern (a regular expression) or
        QEMU ends; returns the match or None."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.output())
            if m or self.proc.poll() is not None or time.monotonic() > deadline:
                return m
            time.sleep(0.2)

    def wait(self, timeout):
        """The exit status, or None when QEMU still runs after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def type_keys(self, data):
        """Sends bytes to the guest's serial console (serial_input only)."""
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        # pread leaves the offset QEMU shares with us where it is.
        fd = self.log.fileno()
        size = os.fstat(fd).st_size
        chunks, at = [], 0
        while at < size:
            chunk = os.pread(fd, size - at, at)
            if not chunk:
                break
            chunks.append(chunk)
            at += len(chunk)
        return b"".join(chunks).decode(errors="replace")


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


class Monitor:
    """QEMU's QMP monitor on a unix socket: reads guest memory (pmemsave),
    takes screendumps and stops the guest."""

    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.file = self.sock.makefile("rwb")
        self._read()                      # the greeting
        self.execute("qmp_capabilities")

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read(self):
        while True:
            line = self.file.readline()
            if not line:
                raise IOError("QMP connection closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def execute(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.file.write(json.dumps(msg).encode() + b"\n")
        self.file.flush()
        reply = self._read()
        if "error" in reply:
            raise IOError("QMP %s failed: %s" % (command, reply["error"]))
        return reply.get("return")

    def stop(self):
        self.execute("stop")

    def read_physical(self, addr, length):
        """Guest physical memory (pmemsave into a temporary file)."""
        with tempfile.NamedTemporaryFile(prefix="pmem-") as f:
            self.execute("pmemsave", val=addr, size=length, filename=f.name)
            return open(f.name, "rb").read()

    def screendump(self, path):
        self.execute("screendump", filename=path)


# ---------------------------------------------------------------- the bootloader-path test kernel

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

    map_size = LAYOUT["SECTION_MAP_SIZE"]
    table = ((report["entry"] - map_size) & 0xFFFFFFFF) & ~(map_size - 1)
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


# ---------------------------------------------------------------- the test loader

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


# ---------------------------------------------------------------- machines and build outputs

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
            subprocess.run([QEMU] + virt_machine(hyp, "dumpdtb=" + p),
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
        self.syms = elf_symbols(elf_path)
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
            h = load + self.sym("zero_init_end") + self.sym("CACHES_ON_HEADROOM")
            deferred = p < dest < h
            mibs = moved if deferred and moves else in_place
        else:
            mibs = in_place + moved
        return tuple(dict.fromkeys(mibs))


def virt_machine(hyp=False, extra=None, mem="1G", cpu="cortex-a15"):
    m = "virt" + (",virtualization=on" if hyp else "") + ("," + extra if extra else "")
    return ["-M", m, "-cpu", cpu, "-m", mem, "-nographic", "-monitor", "none",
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
    with Qemu(args, gdb=break_at is not None) as q:
        if break_at is not None:
            gdb = GdbRemote(q.gdb_port)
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
    report = kernel_report(out)
    failures = judge(report, expect)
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
    cfg = loader_config(place["stage_image"], image_size, image_dst, psr,
                            r0=r0, r1=r1, r2=r2, flags=flags,
                            tree_src=place["stage_tree"] if tree else 0,
                            tree_size=tree_size, tree_dst=tree_dst,
                            entry=entry, scratch=place["scratch"], vpidr=vpidr)
    args = machine + SEMIHOSTING
    args += ["-device", "loader,file=%s,addr=%#x,cpu-num=0,force-raw=on"
             % (env.loader(), place["loader"])]
    args += device_loader(env.file(name + ".bin", cfg), place["loader"] + CONFIG_OFFSET)
    args += device_loader(image_path, place["stage_image"])
    if tree:
        args += device_loader(tree, place["stage_tree"])
    return args


# ---------------------------------------------------------------- cases and the command line


class Case:
    def __init__(self, run, image=None, timeout=60):
        self.run = run
        self.image = image              # the image variant it boots, if any
        self.timeout = timeout          # CTest's bound, in seconds


def main(cases):
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", help="the host build directory")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("case", nargs="?")
    args = ap.parse_args()
    if args.list:
        # For CMake: one "name timeout image" line per case ("-": no image).
        for name, c in cases.items():
            print(name, c.timeout, c.image or "-")
        return 0
    if args.case not in cases or not args.build:
        ap.error("give --build and one of: " + ", ".join(cases))
    with tempfile.TemporaryDirectory(prefix="systest-") as tmp:
        try:
            cases[args.case].run(Env(os.path.abspath(args.build), tmp))
        except Failure as e:
            print("FAIL %s: %s" % (args.case, e))
            return 1
    print("PASS %s" % args.case)
    return 0


# ---------------------------------------------------------------- U-Boot


def uboot_args(env, text, mem="1G", hyp=False, cpu="cortex-a15"):
    """U-Boot as the machine's firmware, its environment (text: one
    "name=value" a line; bootcmd runs at once) on the second flash bank."""
    txt = env.file("uboot-env.txt", text.encode())
    env_bin = os.path.join(env.tmp, "uboot-env.bin")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_bin, txt], check=True,
                   stdin=subprocess.DEVNULL)
    with open(env_bin, "r+b") as f:
        f.truncate(64 << 20)
    return virt_machine(hyp, mem=mem, cpu=cpu) + SEMIHOSTING + [
        "-bios", UBOOT, "-no-reboot",
        "-drive", "if=pflash,unit=1,format=raw,file=%s,readonly=on" % env_bin]


# U-Boot run from -bios finds QEMU's device tree here.
UBOOT_TREE = 0x40000000
UBOOT_LOAD = 0x42000000


def uboot_bootz(env, image_path, load=UBOOT_LOAD):
    """U-Boot loads the image at `load` and starts it with bootz."""
    return uboot_args(env, "bootdelay=0\nbootcmd=bootz %#x - %#x\n" % (load, UBOOT_TREE)) \
        + device_loader(image_path, load)


def uboot_bootefi(env, efi_path, bootargs="", hyp=False, cpu="cortex-a15", volume=None):
    """U-Boot's UEFI starts the EFI application with bootefi (ADDR:SIZE FDT
    from memory, ADDR FDT from a disk) and bootargs as its load options.  volume: a BootVolume holding the
    application as efi_path (a name on it): U-Boot loads it from the FAT
    partition of a virtio disk and starts it as that file, so that the
    image's volume is the partition; otherwise QEMU puts the file at the
    load address.  Should the application return, U-Boot resets, which ends
    QEMU."""
    lines = ["bootdelay=0"]
    if bootargs:
        lines.append("bootargs=" + bootargs)
    if volume is None:
        size = os.path.getsize(efi_path)
        lines.append("bootcmd=bootefi %#x:%#x %#x; reset" % (UBOOT_LOAD, size, UBOOT_TREE))
        extra = device_loader(efi_path, UBOOT_LOAD)
    else:
        # Without a size, bootefi starts what load read last, with the
        # device path of that file: the loaded image then names the
        # partition, with its file system, as its device (a size given
        # would make it a memory-mapped image without one).
        lines.append("bootcmd=virtio scan; load virtio 0:1 %#x %s; bootefi %#x %#x; reset"
                     % (UBOOT_LOAD, efi_path, UBOOT_LOAD, UBOOT_TREE))
        extra = volume.drive_args()
    return uboot_args(env, "\n".join(lines) + "\n", hyp=hyp, cpu=cpu) + extra


# ---------------------------------------------------------------- UEFI firmware for 32-bit ARM

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
EFI_GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
# The boot disk's PCI slot, pinned so that the boot entry the fast path's
# variables remember finds it again.
FAST_PATH_SLOT = "0x1"


class BootVolume:
    """A directory that QEMU presents as a FAT disk (FS0: to the firmware's
    shell, a partitioned disk to U-Boot)."""

    def __init__(self, env, name="esp"):
        self.dir = os.path.join(env.tmp, name)
        os.makedirs(self.dir, exist_ok=True)

    def add(self, name, source=None, data=None):
        """Puts a file on the volume (name may hold '/'); from source, a
        path, or data, bytes."""
        dest = os.path.join(self.dir, *name.split("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if source is not None:
            shutil.copy(source, dest)
        else:
            with open(dest, "wb") as f:
                f.write(data)
        return dest

    def startup_script(self, lines):
        """startup.nsh, which the shell runs after its countdown."""
        self.add("startup.nsh", data="".join(l + "\r\n" for l in lines).encode())

    def drive_args(self, slot=None):
        dev = "virtio-blk-pci,drive=esp" + (",addr=%s" % slot if slot else "")
        return ["-drive", "if=none,id=esp,format=raw,file=fat:rw:%s" % self.dir,
                "-device", dev]


def aavmf_args(env, volume, variables, cpu="cortex-a15", mem="1G", slot=None, extra=()):
    """The firmware on -M virt with its code, a variables file of this run
    and the boot volume; the guest may use semihosting."""
    return virt_machine(mem=mem, cpu=cpu) + SEMIHOSTING + ["-no-reboot",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=%s" % AAVMF_CODE,
        "-drive", "if=pflash,format=raw,unit=1,file=%s" % variables,
    ] + volume.drive_args(slot) + list(extra)


def fresh_variables(env, source=AAVMF_VARS):
    """A copy of a variables file for one run (the firmware writes it)."""
    path = os.path.join(env.tmp, "vars-%d.fd" % len(os.listdir(env.tmp)))
    shutil.copy(source, path)
    return path


def aavmf_shell(env, volume, commands, **kw):
    """The shell path: startup.nsh (after the shell's countdown) runs the
    commands on FS0:; an application started there gets the rest of its
    line as load options, its own name first.  When the commands return,
    the shell shuts the machine down, which ends QEMU."""
    volume.startup_script(["fs0:"] + list(commands) + ["reset -s"])
    return aavmf_args(env, volume, fresh_variables(env), **kw)


def fast_path_variables(env):
    """The stock variables with the shell's countdown (Timeout) at 0, made
    once per build: the firmware itself stores the variable when a copy of
    the stock file boots a startup.nsh that sets it."""
    path = os.path.join(env.build, "tests", "system", "aavmf32-vars-timeout0.fd")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path):
            return path
        volume = BootVolume(env, "make-vars")
        volume.startup_script([
            "setvar Timeout -guid %s -nv -bs -rt =0x0000" % EFI_GLOBAL_VARIABLE,
            "reset -s"])
        work = path + ".new"
        shutil.copy(AAVMF_VARS, work)
        with Qemu(aavmf_args(env, volume, work, slot=FAST_PATH_SLOT)) as q:
            status = q.wait(120)
            out = q.output()
        if status is None:
            raise Failure("making the fast path's variables: the firmware did not shut "
                          "down:\n" + firmware_text(out)[-2000:])
        os.rename(work, path)
    return path


def aavmf_fast(env, volume, efi_path, **kw):
    """The fast path: the application as the removable-media boot file
    \\EFI\\BOOT\\BOOTARM.EFI, started by the boot manager with no countdown
    (and no load options).  Should the application return, the boot
    manager goes on to the shell, whose startup.nsh shuts the machine down."""
    volume.add("EFI/BOOT/BOOTARM.EFI", efi_path)
    volume.startup_script(["reset -s"])
    return aavmf_args(env, volume, fresh_variables(env, fast_path_variables(env)),
                      slot=FAST_PATH_SLOT, **kw)


def firmware_text(output):
    """The serial log without the firmware console's terminal control
    sequences and carriage returns."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output)
    text = re.sub(r"\x1b[()][A-Z0-9]", "", text)
    return text.replace("\r", "")


# ---------------------------------------------------------------- TPM emulator


@contextlib.contextmanager
def swtpm(env):
    """A fresh software TPM 2.0 for one QEMU run; yields the QEMU arguments
    that attach it."""
    state = tempfile.mkdtemp(prefix="tpm-", dir=env.tmp)
    sock = os.path.join(state, "sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock, "--terminate"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(sock):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise Failure("swtpm did not start")
            time.sleep(0.05)
        yield ["-chardev", "socket,id=tpmchr,path=" + sock,
               "-tpmdev", "emulator,id=tpm0,chardev=tpmchr",
               "-device", "tpm-tis-device,tpmdev=tpm0"]
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# ---------------------------------------------------------------- the firmware-path kernel

FW_LINE = re.compile(r"^TALVO-FW-KERNEL (\S+?)=(\S*)$", re.M)
FW_END = re.compile(r"^TALVO-FW-KERNEL end bad=(\d+)$", re.M)
# The word that keeps the firmware-path kernel waiting after its report.
FW_HOLD = "fwkernel.hold"

MODE_HYP = 0x1A
MODE_SVC = 0x13
HSCTLR_CP15BEN = 0x20


def fw_kernel_report(output):
    """The firmware-path kernel's report as {key: value (text)}, with 'bad'
    the number of its own failed verdicts; None when it did not finish."""
    text = firmware_text(output)
    end = FW_END.search(text)
    if not end:
        return None
    report = dict(FW_LINE.findall(text[:end.start()]))
    report["bad"] = int(end.group(1))
    return report


def fw_number(report, key):
    return int(report[key], 16) if key in report else None


class FwExpect:
    """What the firmware path must hand the kernel in one case.
    bootargs: the load options the stub gets (None or "" when there are
    none: then no "bootargs"); mode: "svc" or "hyp", the mode the stub runs
    and the kernel is entered in; virtual_map: whether the runtime services
    were given packed virtual addresses (False with "efi=novamap"); quiet:
    "quiet" on the command line; tables: the configuration tables that must
    be there besides the processor state and the memory reservation;
    hyp_vectors: in HYP mode, the 32 bytes of the image's
    hyp_reentry_vectors, which HVBAR must point at; tree_from: where the
    stub says its device tree came from ("configuration table", "command
    line"); initrd: True when the stub must say it loaded an initial RAM
    disk, False when it must say nothing of one, None when the case does
    not judge it."""

    def __init__(self, bootargs=None, mode="svc", virtual_map=True, quiet=False, tables=(),
                 hyp_vectors=None, tree_from="configuration table", initrd=None):
        self.initrd = initrd
        self.hyp_vectors = hyp_vectors
        self.tree_from = tree_from
        self.bootargs = bootargs
        self.mode = mode
        self.virtual_map = virtual_map
        self.quiet = quiet
        self.tables = tables


ENTRY_LINE = re.compile(r"EFI stub: Entering in (SVC|HYP) mode with MMU (en|dis)abled")
STUB_LINES = ("EFI stub: Booting Talvo Kernel...",
              "EFI stub: Using DTB from %s",
              "EFI stub: Exiting boot services...")
INITRD_LINE = "EFI stub: Loaded initrd from TALVO_EFI_INITRD_MEDIA_GUID device path"


def stub_lines(expect):
    """The informational lines the stub must print (all of them absent
    under quiet), and the ones it must not print."""
    lines = tuple(line.replace("%s", expect.tree_from) for line in STUB_LINES)
    if expect.initrd:
        lines += (INITRD_LINE,)
    return lines, (INITRD_LINE,) if expect.initrd is False else ()


def judge_firmware(report, output, expect):
    """Checks the firmware-path kernel's report and the serial log against
    the contract of the firmware path; returns the failures."""
    text = firmware_text(output)
    bad = []
    entry = ENTRY_LINE.search(text)
    if not entry:
        bad.append("no entry-mode line on the console")
    lines, unwanted = stub_lines(expect)
    for line in unwanted:
        if line in text:
            bad.append("%r printed, which the case rules out" % line)
    for line in lines:
        if expect.quiet and line in text:
            bad.append("%r printed although the command line says quiet" % line)
        elif not expect.quiet and line not in text:
            bad.append("missing console line %r" % line)
    for line in text.splitlines():
        if "ERROR:" in line:
            bad.append("unexpected error on the console: %r" % line.strip())
    return bad + judge_fw_report(report, expect, entry)


def judge_fw_report(report, expect, entry=None):
    """Checks the firmware-path kernel's report alone; entry: the stub's
    entry-mode line (a match of ENTRY_LINE), which the processor-state
    table must agree with."""
    if report is None:
        return ["the firmware-path kernel printed no complete report"]
    bad = []

    def want(cond, msg):
        if not cond:
            bad.append(msg)

    for key, value in report.items():
        if isinstance(value, str) and value.startswith("bad"):
            bad.append("kernel check %s: %s" % (key, value))
    want(report["bad"] == 0, "the kernel counted %d failed checks" % report["bad"])

    want(fw_number(report, "memrsv_count") == 0,
         "the tree has %s memory-reservation entries" % report.get("memrsv_count"))
    args = report.get("bootargs")
    got_args = bytes.fromhex(args) if args not in (None, "absent") else args
    if expect.bootargs:
        want(got_args == expect.bootargs.encode() + b"\0",
             "bootargs %r, expected %r" % (got_args, expect.bootargs))
    else:
        want(args == "absent", "bootargs present (%r) without load options" % (got_args,))

    cpsr = fw_number(report, "cpsr")
    want_mode = MODE_HYP if expect.mode == "hyp" else MODE_SVC
    want(cpsr is not None and cpsr & 0x1F == want_mode,
         "kernel entered with cpsr=%s, expected %s mode" % (report.get("cpsr"),
                                                            expect.mode.upper()))
    if expect.mode == "hyp":
        want(report.get("hvbar_vectors") == (expect.hyp_vectors or b"").hex(),
             "HVBAR %s does not point at the image's re-entry vectors (%s there)"
             % (report.get("hvbar"), report.get("hvbar_vectors")))
        # The start-up's cache routines use the CP15 barrier operations, which
        # HSCTLR.CP15BEN enables in HYP mode; firmware may leave it clear.
        hsctlr = fw_number(report, "hsctlr")
        want(hsctlr is not None and hsctlr & HSCTLR_CP15BEN != 0,
             "hsctlr=%s: CP15BEN clear, the start-up never enabled the CP15 barriers"
             % report.get("hsctlr"))

    for name in ("cpu_state", "memreserve") + tuple(expect.tables):
        want("table_" + name in report, "no %s configuration table" % name)
    words = [fw_number(report, "cpu_state_" + k) for k in
             ("entry_cpsr", "entry_control", "exit_cpsr", "exit_control")]
    if None not in words:
        mode = "HYP" if words[0] & 0x1F == MODE_HYP else "SVC"
        mmu = "en" if words[1] & 1 else "dis"
        if entry:
            want((mode, mmu) == entry.groups(),
                 "processor-state table (cpsr %#x, control %#x) disagrees with %r"
                 % (words[0], words[1], entry.group(0)))
        want(mode == expect.mode.upper(), "the stub ran in %s mode, expected %s"
             % (mode, expect.mode.upper()))

    vamap = report.get("vamap")
    rt_kind = report.get("runtime_services_kind")
    if expect.virtual_map:
        want(vamap == "packed", "runtime map %s, expected packed from 0x20000000" % vamap)
        rt = fw_number(report, "runtime_services")
        want(rt_kind == "virtual" and rt is not None and rt >= 0x20000000,
             "RuntimeServices %s (%s), expected a virtual address" % (
                 report.get("runtime_services"), rt_kind))
    else:
        want(vamap in ("identity", "none"), "runtime map %s, expected identity" % vamap)
        want(rt_kind == "physical", "RuntimeServices %s (%s), expected physical" % (
            report.get("runtime_services"), rt_kind))
    return bad


def run_firmware(args, timeout, inspect=None):
    """Runs QEMU until the firmware-path kernel has reported and QEMU ended
    (or timeout).  inspect(monitor, output): called once the report is
    complete, with the guest stopped (the kernel must hold: FW_HOLD);
    returns (status, output, what inspect returned)."""
    got = None
    with Qemu(args, monitor=inspect is not None) as q:
        if inspect is not None:
            reported = q.wait_for(FW_END, timeout)
            if reported:
                with q.monitor() as mon:
                    mon.stop()
                    got = inspect(mon, q.output())
            q.kill()
            status = 0 if reported else None
        else:
            status = q.wait(timeout)
        out = q.output()
    return status, out, got


def check_firmware_boot(args, expect, timeout=120, inspect=None):
    """One firmware-path boot judged by the kernel's report and the log."""
    status, out, got = run_firmware(args, timeout, inspect)
    report = fw_kernel_report(out)
    failures = judge_firmware(report, out, expect)
    if status is None and not failures:
        failures.append("QEMU still ran after %ds" % timeout)
    elif status not in (0, None) and not failures:
        failures.append("QEMU exit status %d" % status)
    if failures:
        raise Failure("\n".join(failures) + "\n--- QEMU output:\n" + firmware_text(out)[-6000:])
    return report, out, got
