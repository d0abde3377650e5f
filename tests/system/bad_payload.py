#!/usr/bin/env python3
"""Makes a deliberately bad payload stream for the image's fatal-path tests.

    bad_payload.py MODE KERNEL OUT

MODE: corrupt    a valid stream with one byte of the block data changed
      truncated  a valid stream cut off in the middle of its block
      crc64      a valid stream whose check is CRC64 (unsupported)
      bad-magic  a valid stream whose header magic is wrong
"""
import subprocess
import sys


def compress(kernel, check):
    return subprocess.run(
        ["xz", "--format=xz", "--check=" + check, "--arm", "--lzma2=preset=6",
         "--stdout", kernel], check=True, stdout=subprocess.PIPE).stdout


def main():
    mode, kernel, out = sys.argv[1:4]
    if mode == "crc64":
        data = bytearray(compress(kernel, "crc64"))
    else:
        data = bytearray(compress(kernel, "crc32"))
        # Stream header (12) and block header (12) come first; the middle of
        # the stream lies in the block's compressed data.
        if mode == "corrupt":
            data[len(data) // 2] ^= 0x55
        elif mode == "truncated":
            data = data[:len(data) // 2]
        elif mode == "bad-magic":
            data[1] ^= 0xFF
        else:
            sys.exit("unknown mode " + mode)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
