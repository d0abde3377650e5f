#!/usr/bin/env python3
"""Turns a raw kernel image into the image's payload.

The payload is one XZ stream (one block; ARM branch filter, then LZMA2; CRC32
check), followed directly by the kernel's length as a little-endian 32-bit
word.  The xz tool runs single-threaded: its multi-threaded mode writes size
fields into the block header, which the image's decoder does not accept.
The stream is checked before it is used, and a kernel that would not fit the
place the image gives it is refused.
"""
import argparse
import struct
import subprocess
import sys
import zlib

# The firmware path reserves 32 MiB from 0x3000 above the kernel base,
# unpacks 0x8000 above it and keeps the decoder's 64 KiB arena in the
# region's top.
KERNEL_ROOM = 0x2000000 - (0x8000 - 0x3000) - 0x10000

XZ_ARGS = ["xz", "--format=xz", "--check=crc32", "--threads=1", "--arm",
           "--lzma2=preset=9,dict=32MiB", "--stdout"]

STREAM_MAGIC = b"\xfd7zXZ\x00"
FLAGS_CRC32 = b"\x00\x01"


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
    if stream[6:8] != FLAGS_CRC32:
        raise PayloadError("stream flags are not 00 01 (CRC32 check)")
    if struct.unpack("<I", stream[8:12])[0] != zlib.crc32(stream[6:8]):
        raise PayloadError("stream header CRC32 mismatch")
    header = stream[12:24]
    # Size byte 0x02 (12 bytes), flags 0x01 (two filters, no size fields),
    # ARM branch filter without properties, LZMA2 with its dictionary byte.
    if header[0:6] != b"\x02\x01\x07\x00\x21\x01" or header[7] != 0:
        raise PayloadError("block header is not ARM filter + LZMA2 without sizes: "
                           + header.hex())
    if header[6] > 40:
        raise PayloadError("LZMA2 dictionary byte out of range")
    if struct.unpack("<I", header[8:12])[0] != zlib.crc32(header[0:8]):
        raise PayloadError("block header CRC32 mismatch")
    footer = stream[-12:]
    if footer[10:12] != b"YZ" or footer[8:10] != FLAGS_CRC32:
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
    parser.add_argument("--xz-file", help="carry this stream instead of compressing the kernel")
    parser.add_argument("--unchecked", action="store_true",
                        help="skip the stream checks (for test payloads)")
    args = parser.parse_args(argv)

    with open(args.kernel, "rb") as f:
        kernel = f.read()
    if not kernel:
        raise PayloadError("%s is empty" % args.kernel)
    if len(kernel) > KERNEL_ROOM:
        raise PayloadError("%s is %d bytes; the image has room for %d"
                           % (args.kernel, len(kernel), KERNEL_ROOM))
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
