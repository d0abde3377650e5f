#!/usr/bin/env python3
"""Turns a raw kernel image into the image's payload.

The payload is one XZ stream (one block; ARM branch filter, then LZMA2; CRC32
check), followed directly by the kernel's length as a little-endian 32-bit
word.  The xz tool runs single-threaded, so that the stream has the one
shape the check below takes (one block whose header carries no size
fields); the image's decoder reads the size fields that the multi-threaded
mode writes as well.  The stream is checked before it is used, and a kernel
that would not fit the room the image gives it (--room, from the build's
layout) is refused.
"""
import argparse
import struct
import subprocess
import sys
import zlib

# The compressor settings, written only here: the stream check below, the
# tests and the benchmark's input take them from this module.
CHECK = "crc32"
BRANCH_FILTER = "arm"
DICTIONARY_SIZE = 32 << 20
XZ_OPTIONS = ["--format=xz", "--check=" + CHECK, "--threads=1", "--" + BRANCH_FILTER,
              "--lzma2=preset=9,dict=%dMiB" % (DICTIONARY_SIZE >> 20)]
XZ_ARGS = ["xz"] + XZ_OPTIONS + ["--stdout"]

STREAM_MAGIC = b"\xfd7zXZ\x00"
# How the stream records those settings.  Stream flags: no reserved bits,
# then the check's type.
CHECK_TYPES = {"crc32": 1}
STREAM_FLAGS = bytes([0, CHECK_TYPES[CHECK]])
# Block header: size byte 0x02 (12 bytes), flags 0x01 (two filters, no size
# fields), the branch filter without properties, LZMA2 (0x21) with its one
# property byte (the dictionary's).
BRANCH_FILTER_IDS = {"arm": 0x07}
BLOCK_HEADER_START = bytes([0x02, 0x01, BRANCH_FILTER_IDS[BRANCH_FILTER], 0x00, 0x21, 0x01])


class PayloadError(Exception):
    pass


def read_vli(data, pos):
    value = 0
    for i in range(9):
        if pos >= len(data):
            raise PayloadError("truncated number in the index")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, pos
    raise PayloadError("overlong number in the index")


def check_stream(stream, kernel_size):
    """Checks that the stream has the one shape the image's decoder expects."""
    if len(stream) < 12 + 12 + 12:
        raise PayloadError("stream too short")
    if stream[:6] != STREAM_MAGIC:
        raise PayloadError("not an XZ stream")
    if stream[6:8] != STREAM_FLAGS:
        raise PayloadError("stream flags are not 00 01 (CRC32 check)")
    if struct.unpack("<I", stream[8:12])[0] != zlib.crc32(stream[6:8]):
        raise PayloadError("stream header CRC32 mismatch")
    header = stream[12:24]
    if header[0:6] != BLOCK_HEADER_START or header[7] != 0:
        raise PayloadError("block header is not ARM filter + LZMA2 without sizes: "
                           + header.hex())
    if header[6] > 40:
        raise PayloadError("LZMA2 dictionary byte out of range")
    if struct.unpack("<I", header[8:12])[0] != zlib.crc32(header[0:8]):
        raise PayloadError("block header CRC32 mismatch")
    footer = stream[-12:]
    if footer[10:12] != b"YZ" or footer[8:10] != STREAM_FLAGS:
        raise PayloadError("stream footer is not a CRC32 stream footer")
    backward = (struct.unpack("<I", footer[4:8])[0] + 1) * 4
    index = stream[-12 - backward:-12]
    if not index or index[0] != 0:
        raise PayloadError("no index where the footer points")
    records, pos = read_vli(index, 1)
    if records != 1:
        raise PayloadError("stream has %d blocks, not one" % records)
    _, pos = read_vli(index, pos)
    unpacked, pos = read_vli(index, pos)
    if unpacked != kernel_size:
        raise PayloadError("stream unpacks to %d bytes, kernel has %d" % (unpacked, kernel_size))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernel", required=True, help="raw kernel image")
    parser.add_argument("--out", required=True, help="payload file to write")
    parser.add_argument("--room", required=True, type=lambda v: int(v, 0),
                        help="the largest kernel the image has room for, in bytes")
    parser.add_argument("--xz-file", help="carry this stream instead of compressing the kernel")
    parser.add_argument("--unchecked", action="store_true",
                        help="skip the stream checks (for test payloads)")
    args = parser.parse_args(argv)

    with open(args.kernel, "rb") as f:
        kernel = f.read()
    if not kernel:
        raise PayloadError("%s is empty" % args.kernel)
    if len(kernel) > args.room:
        raise PayloadError("%s is %d bytes; the image has room for %d"
                           % (args.kernel, len(kernel), args.room))
    if args.xz_file:
        with open(args.xz_file, "rb") as f:
            stream = f.read()
    else:
        stream = subprocess.run(XZ_ARGS, input=kernel, stdout=subprocess.PIPE,
                                check=True).stdout
    if not args.unchecked:
        check_stream(stream, len(kernel))
    with open(args.out, "wb") as f:
        f.write(stream + struct.pack("<I", len(kernel)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PayloadError as e:
        print("make_payload: %s" % e, file=sys.stderr)
        sys.exit(1)
