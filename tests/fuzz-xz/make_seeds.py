"""Writes a few small .xz streams, each followed by its unpacked size as a
32-bit little-endian word (the payload's layout), as fuzzing seeds."""
import os
import random
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import make_payload  # noqa: E402

out_dir = sys.argv[1]
os.makedirs(out_dir, exist_ok=True)
rng = random.Random(1)
words = [b"kernel ", b"boot ", b"0x8000 ", b"memory\n", b"the ", b"page "]
text = b"".join(rng.choice(words) for _ in range(1500))
code = b"".join(struct.pack("<I", (0xEB000000 | rng.randrange(1 << 24)) if rng.random() < 0.3
                            else rng.choice([0xE59F3000, 0xE1A00004, 0xE12FFF1E]))
                for _ in range(1500))
noise = bytes(rng.randrange(256) for _ in range(700))
cases = [
    ("text", text, ["--check=crc32"]),
    ("text-none", text[:3000], ["--check=none", "--lzma2=lc=0,lp=4,pb=4"]),
    ("arm", code, make_payload.XZ_OPTIONS),
    ("mixed", text[:2000] + noise + code[:2000], ["--check=crc32", "--lzma2=dict=4KiB"]),
    ("blocks", text[:5000], ["-T2", "--check=crc32", "--block-size=1500"]),
    ("noise", noise, ["--check=crc32"]),
    ("empty", b"", ["--check=crc32"]),
]
for name, data, args in cases:
    threads = [] if any(a.startswith("-T") for a in args) else ["-T1"]
    stream = subprocess.run(["xz", "-z", "-c"] + threads + args, input=data,
                            stdout=subprocess.PIPE, check=True).stdout
    with open(os.path.join(out_dir, name + ".xz"), "wb") as f:
        f.write(stream + struct.pack("<I", len(data)))
