#!/usr/bin/env python3
"""The decoder's speed on the ARM processor, in guest instructions per MiB.

    bench/target_bench.py [--profile] [--build DIR]

Builds the image (in DIR, default build-bench) around the kernel that
bench/make-arm-payload.sh makes, runs it under qemu-system-arm with the
instruction-counting plugin bench/count_insns.c from QEMU's start to the
kernel's exit, and subtracts the raw kernel's own run.  Then Debian's armel
xz decodes the same stream under qemu-arm; its run on a tiny stream is
subtracted.  Both outputs must be the kernel.  Prints instructions per
unpacked MiB for both and, last, the ratio reference/ours.

--profile runs the image once more counting every instruction and prints
the share of each function of image.elf; code that runs from the image's
moved copy is mapped back to its symbols too.
"""
import argparse
import bisect
import collections
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import elf32  # noqa: E402
# The payload's compressor settings.
from make_payload import XZ_ARGS  # noqa: E402

# QEMU's own loader puts a raw image here on the virt board.
LOAD_ADDRESS = 0x40010000
ARMEL_PACKAGES = ["xz-utils:armel", "liblzma5:armel", "libc6:armel"]
STT_FUNC = 2


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def qemu_system(plugin, count_file, image, profile=False):
    """Runs IMAGE as a kernel on the virt board; returns (count file, output)."""
    args = "%s,out=%s%s" % (plugin, count_file, ",profile=on" if profile else "")
    r = subprocess.run(
        ["timeout", "600", "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15",
         "-m", "512M", "-nographic", "-nic", "none", "-monitor", "none",
         "-serial", "none", "-semihosting", "-plugin", args, "-kernel", image],
        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    # Semihosting writes to standard error here.
    return r.stderr.decode(errors="replace")


def qemu_user(plugin, count_file, sysroot, stream, out_path):
    with open(out_path, "wb") as out:
        run(["qemu-arm", "-L", sysroot, "-plugin", "%s,out=%s" % (plugin, count_file),
             os.path.join(sysroot, "usr/bin/xz"), "-dc", "-T1", stream], stdout=out)


def read_count(path):
    with open(path) as f:
        first = f.readline().split()
    if first[0] != "insns":
        raise SystemExit("%s: no instruction count" % path)
    return int(first[1])


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def prepare(build):
    data = os.path.join(build, "data")
    os.makedirs(data, exist_ok=True)
    kernel = os.path.join(data, "kernel.bin")
    if not os.path.exists(kernel):
        run(["sh", os.path.join(HERE, "make-arm-payload.sh"), data])

    plugin = os.path.join(data, "count_insns.so")
    run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-o", plugin,
         os.path.join(HERE, "count_insns.c")])

    sysroot = os.path.join(data, "armel", "root")
    if not os.path.exists(os.path.join(sysroot, "usr/bin/xz")):
        debs = os.path.join(data, "armel")
        os.makedirs(debs, exist_ok=True)
        run(["apt-get", "download"] + ARMEL_PACKAGES, cwd=debs)
        for deb in sorted(os.listdir(debs)):
            if deb.endswith(".deb"):
                run(["dpkg-deb", "-x", os.path.join(debs, deb), sysroot])

    # The target side only (the image and its test programs); the host
    # tools and tests are not needed here.
    run(["cmake", "-S", ROOT, "-B", build, "-DKERNEL=" + kernel], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build, "-j8", "--target", "target"], stdout=subprocess.DEVNULL)
    return data, kernel, plugin, sysroot


def benchmark(build):
    data, kernel, plugin, sysroot = prepare(build)
    image_dir = os.path.join(build, "target", "image")
    image = os.path.join(image_dir, "image.bin")
    mib = os.path.getsize(kernel) / float(1 << 20)

    raw_out = qemu_system(plugin, os.path.join(data, "raw.count"), kernel)
    image_out = qemu_system(plugin, os.path.join(data, "image.count"), image)
    if "sum " not in raw_out or raw_out != image_out:
        raise SystemExit("the image did not run the kernel it carries:\n raw: %r\n image: %r"
                         % (raw_out, image_out))
    ours = read_count(os.path.join(data, "image.count")) - read_count(
        os.path.join(data, "raw.count"))

    # The image's own stream: its payload less the 4-byte size trailer.
    with open(os.path.join(image_dir, "image.payload"), "rb") as f:
        payload = f.read()
    stream = os.path.join(data, "stream.xz")
    with open(stream, "wb") as f:
        f.write(payload[:-4])
    tiny = os.path.join(data, "tiny.xz")
    with open(tiny, "wb") as f:
        f.write(run(XZ_ARGS, input=b"", stdout=subprocess.PIPE).stdout)
    ref_out = os.path.join(data, "reference.out")
    qemu_user(plugin, os.path.join(data, "reference.count"), sysroot, stream, ref_out)
    if not same_file(ref_out, kernel):
        raise SystemExit("the reference decoder's output is not the kernel")
    tiny_out = os.path.join(data, "tiny.out")
    qemu_user(plugin, os.path.join(data, "tiny.count"), sysroot, tiny, tiny_out)
    if os.path.getsize(tiny_out) != 0:
        raise SystemExit("the reference decoder's output of the tiny stream is not empty")
    reference = read_count(os.path.join(data, "reference.count")) - read_count(
        os.path.join(data, "tiny.count"))

    print("kernel: %d bytes (%.2f MiB), stream: %d bytes"
          % (os.path.getsize(kernel), mib, len(payload) - 4))
    print("ours:      %12d instructions, %.2f M per MiB" % (ours, ours / mib / 1e6))
    print("reference: %12d instructions, %.2f M per MiB" % (reference, reference / mib / 1e6))
    print("ratio reference/ours: %.2f" % (reference / ours))


class ImageCode:
    """The functions of image.elf and the words of its file image."""

    def __init__(self, elf_path, bin_path):
        elf = elf32.Elf(elf_path)
        with open(bin_path, "rb") as f:
            self.bin = f.read()
        funcs = sorted((value & ~1, size, name) for name, value, size, kind, _, _
                       in elf.symbol_list if kind == STT_FUNC and size > 0)
        self.starts = [f[0] for f in funcs]
        self.funcs = funcs
        # Offsets of each instruction word inside the functions.
        self.offsets_of = collections.defaultdict(list)
        for start, size, _ in funcs:
            for off in range(start, min(start + size, len(self.bin)) - 3, 4):
                self.offsets_of[self.word(off)].append(off)

    def word(self, off):
        if off < 0 or off + 4 > len(self.bin):
            return None
        return struct.unpack_from("<I", self.bin, off)[0]

    def function(self, off):
        i = bisect.bisect_right(self.starts, off) - 1
        if i >= 0:
            start, size, name = self.funcs[i]
            if off < start + size:
                return name
        return None

    def matches(self, records, displacement):
        return sum(1 for addr, word, _ in records if self.word(addr - displacement) == word)

    def find_displacement(self, records):
        """The displacement of a copy of the image that ran these
        instructions: the one under which most of their words are the
        image's words at the same place."""
        sample = sorted(records, key=lambda r: -r[2])[:64]
        best, best_hits = None, 0
        for addr, word, _ in sample[:4]:
            for off in self.offsets_of.get(word, []):
                hits = self.matches(sample, addr - off)
                if hits > best_hits:
                    best, best_hits = addr - off, hits
        if best is None or best_hits < len(sample) // 2:
            return None
        return best


def profile(build):
    data, kernel, plugin, _ = prepare(build)
    image_dir = os.path.join(build, "target", "image")
    image = os.path.join(image_dir, "image.bin")
    counts = os.path.join(data, "profile.count")
    qemu_system(plugin, counts, image, profile=True)
    records = []
    with open(counts) as f:
        total = int(f.readline().split()[1])
        for line in f:
            addr, word, count = line.split()
            records.append((int(addr, 16), int(word, 16), int(count)))

    code = ImageCode(os.path.join(image_dir, "image.elf"), image)
    shares = collections.Counter()
    # The loaded copy first, then the copies the image moved itself to.
    left = records
    displacement = LOAD_ADDRESS
    while left and displacement is not None:
        unmatched = []
        moved = "" if displacement == LOAD_ADDRESS else " (moved copy)"
        for addr, word, count in left:
            off = addr - displacement
            name = code.function(off) if code.word(off) == word else None
            if name:
                shares[name + moved] += count
            else:
                unmatched.append((addr, word, count))
        if len(unmatched) == len(left):
            break
        left = unmatched
        displacement = code.find_displacement(left)
    outside = sum(c for _, _, c in left)

    in_image = total - outside
    print("%d instructions, %d in image.elf's functions, %d elsewhere (kernel, QEMU's boot code)"
          % (total, in_image, outside))
    ranked = shares.most_common()
    names = run(["c++filt"], input="\n".join(n for n, _ in ranked).encode(),
                stdout=subprocess.PIPE).stdout.decode().splitlines()
    rest = 0
    for (_, count), name in zip(ranked, names):
        if count * 10000 < in_image:
            rest += count
        else:
            print("%6.2f%%  %12d  %s" % (100.0 * count / in_image, count, name))
    print("%6.2f%%  %12d  (each below 0.01%%)" % (100.0 * rest / in_image, rest))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--profile", action="store_true",
                   help="print the share of each function of image.elf")
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                   help="build directory of the benchmark's image")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    if a.profile:
        profile(build)
    else:
        benchmark(build)


if __name__ == "__main__":
    main()
