#!/usr/bin/env python3
"""Makes the unpack driver's test payloads in OUT_DIR: kernel.bin (the raw
kernel), good.payload, corrupt.payload (one byte of the compressed data
flipped) and short.payload (a trailer that claims more than the stream
unpacks to)."""
import os
import struct
import subprocess
import sys

out = sys.argv[1]
tools = sys.argv[2]
room = sys.argv[3]
os.makedirs(out, exist_ok=True)
# Something with structure and some ARM branch words, a few hundred KiB.
kernel = bytearray()
for i in range(40000):
    kernel += struct.pack("<II", 0xEB000000 | (i * 37 & 0xFFFFFF), i * 2654435761 & 0xFFFFFFFF)
kernel += b"Talvo test kernel\n" * 1000
with open(os.path.join(out, "kernel.bin"), "wb") as f:
    f.write(kernel)
good = os.path.join(out, "good.payload")
subprocess.run([sys.executable, os.path.join(tools, "make_payload.py"),
                "--kernel", os.path.join(out, "kernel.bin"), "--out", good, "--room", room],
               check=True)
with open(good, "rb") as f:
    payload = bytearray(f.read())
corrupt = bytearray(payload)
corrupt[len(corrupt) // 2] ^= 0x40
with open(os.path.join(out, "corrupt.payload"), "wb") as f:
    f.write(corrupt)
short = payload[:-4] + struct.pack("<I", len(kernel) + 1)
with open(os.path.join(out, "short.payload"), "wb") as f:
    f.write(short)
