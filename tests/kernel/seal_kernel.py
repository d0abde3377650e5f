#!/usr/bin/env python3
"""Turns the linked test-kernel code into a sealed raw kernel.

The code (objcopy -O binary of test_kernel.S) is followed by filler: the
bytes of a file (real ARM machine code), a run of generated words, or both;
the result is padded to a whole word (unless --any-length keeps the
filler's last byte as the file's last) and may be padded to an exact size.
Then the body length and the body checksum (test_kernel.S, hash_words) are
written into the header.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import elf32  # noqa: E402

KERNEL_MAGIC = 0x4E524B54
BODY_OFFSET = 0x200


def body_hash(data):
    """hash_words: a last partial word counts as its bytes zero-extended."""
    h = 0x811C9DC5
    for (w,) in struct.iter_unpack("<I", data + bytes(-len(data) % 4)):
        h = ((h ^ w) * 0x01000193) & 0xFFFFFFFF
    return h


def generated_words(count, seed=0x1234567):
    """Deterministic filler in which every third word is a BL with an
    arbitrary offset, so the branch filter has calls to convert."""
    out = bytearray()
    x = seed
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        w = x ^ (x >> 15)
        if i % 3 == 0:
            w = 0xEB000000 | (w & 0x00FFFFFF)
        out += struct.pack("<I", w & 0xFFFFFFFF)
    return bytes(out)


def size_past_fixup(image_elf, load_offset, past):
    """The kernel size that makes the kernel end `past` bytes beyond
    startup_fixup_and_unpack when the image runs `load_offset` above the RAM
    start.  The code before the payload does not depend on the kernel, so
    any image's symbols hold for the image that carries this kernel."""
    try:
        image = elf32.Elf(image_elf)
        fixup = image.sym("startup_fixup_and_unpack")
        offset = image.sym("KERNEL_IMAGE_OFFSET")
    except (OSError, ValueError, KeyError) as e:
        sys.exit("%s: cannot read the image's symbols (%s)" % (image_elf, e))
    return int(load_offset, 0) + fixup + int(past, 0) - offset


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("code")
    ap.add_argument("output")
    ap.add_argument("--filler-file", help="append this file's bytes")
    ap.add_argument("--filler-limit", type=int, default=0,
                    help="take at most this many bytes of the filler file")
    ap.add_argument("--generated", type=int, default=0,
                    help="append this many bytes of generated words")
    ap.add_argument("--any-length", action="store_true",
                    help="end the file with the filler's last byte, on a word or not; "
                         "with --size, the filler file is laid out as the whole kernel: "
                         "its bytes from the code's end up to that size follow the code "
                         "at their own offsets")
    ap.add_argument("--size", type=int, default=0,
                    help="pad with generated words to exactly this size")
    ap.add_argument("--end-past-fixup", nargs=3, metavar=("IMAGE_ELF", "LOAD_OFFSET", "PAST"),
                    help="exact size: with the image loaded LOAD_OFFSET above the RAM "
                         "start, the kernel (unpacked KERNEL_IMAGE_OFFSET above it) ends "
                         "PAST bytes beyond the running startup_fixup_and_unpack")
    args = ap.parse_args()
    if args.end_past_fixup:
        args.size = size_past_fixup(*args.end_past_fixup)

    data = bytearray(open(args.code, "rb").read())
    if len(data) < BODY_OFFSET or struct.unpack_from("<I", data, 4)[0] != KERNEL_MAGIC:
        sys.exit("%s is not the test kernel's code" % args.code)
    if args.filler_file:
        filler = open(args.filler_file, "rb").read()
        if args.any_length and args.size:
            if len(filler) < args.size:
                sys.exit("%s is too short for a kernel of %d bytes"
                         % (args.filler_file, args.size))
            filler = filler[len(data):args.size]
        if args.filler_limit:
            filler = filler[:args.filler_limit]
        data += filler
    data += generated_words(args.generated // 4)
    if not args.any_length:
        data += bytes(-len(data) % 4)
    if args.size and len(data) != args.size:
        if args.size % 4 or args.size < len(data):
            sys.exit("cannot make a kernel of %d bytes from %d bytes"
                     % (args.size, len(data)))
        data += generated_words((args.size - len(data)) // 4, seed=len(data))
    body = bytes(data[BODY_OFFSET:])
    struct.pack_into("<II", data, 8, len(body), body_hash(body))
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
