#!/usr/bin/env python3
"""Writes deterministic filler for test kernels whose unpacking drives each
of the decoder's copy, literal and filter paths on the ARM processor.

    decoder_filler.py KIND SIZE OUTPUT
    decoder_filler.py --list      the kernels to build: "KIND SIZE" lines

KIND:
  matches  fresh random literals, each run followed by a repeat of the bytes
           a chosen distance back: distances 1 to 20 and a spread of longer
           ones, each at every alignment of the destination (and so, over
           the distances of a class, of the source), with short and long
           lengths; stretches of random bytes the compressor cannot shrink
           (stored chunks), long single-byte fills and copies longer than one
           match can carry
  text     words of a small made-up vocabulary in sentences: matches of every
           length at irregular distances and alignments
  calls    words that are all BL instructions (the branch filter converts
           every one), then bytes that are all 0xEB, then code-like words with
           calls among them; the last eight whole words are calls, so those
           after the filter's last group of four are too
Each pattern repeats until SIZE bytes and is cut there, so the body may end
at any byte.  The output is laid out as the whole kernel: its byte at
offset p lands at offset p of the kernel (seal_kernel.py --any-length
--size), the test kernel's code taking the place of its first bytes.  It
depends only on KIND and SIZE.
"""
import struct
import sys


class Random:
    """xorshift32: the same bytes on every host and Python version."""

    def __init__(self, seed):
        self.x = seed or 1

    def word(self):
        x = self.x
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.x = x
        return x

    def below(self, n):
        return self.word() % n

    def bytes(self, n):
        out = bytearray()
        while len(out) < n:
            out += struct.pack("<I", self.word())
        return out[:n]


# Distances with their own copy path (1: fill; 2-7: bytes, or words at 4;
# 8-15: shifted words unless aligned; 16 and more: four words a step), then
# longer ones up to beyond 64 KiB.
SHORT_DISTANCES = range(1, 21)
LONG_DISTANCES = (31, 32, 33, 63, 64, 65, 255, 256, 257, 1023, 4093, 4096, 4099,
                  65535, 65536, 65537, 70002)
# Below 8 only bytes are copied; around 8, 16 and 32 the word loops start
# and end with every remainder; 273 is the longest single match.
LENGTHS = (2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18, 19, 20, 31, 32, 33, 35,
           63, 64, 67, 100, 273)
INCOMPRESSIBLE = (70001, 65538, 100003)


def repeat(out, distance, length):
    for _ in range(length):
        out.append(out[-distance])


def literals_to(out, rng, alignment, at_least):
    """Fresh random bytes, at least at_least of them, ending where the
    next byte lands at `alignment` modulo 4."""
    n = at_least + (alignment - len(out) - at_least) % 4
    out += rng.bytes(n)


def matches(size):
    rng = Random(0x6D617463)
    out = bytearray()
    while len(out) < size:
        for stretch in INCOMPRESSIBLE:
            out += rng.bytes(stretch)
            for distance in list(SHORT_DISTANCES) + list(LONG_DISTANCES):
                for alignment in range(4):
                    for length in LENGTHS:
                        # For a short distance the source lies in the fresh
                        # literals, so the only earlier copy is the one
                        # wanted; a long one reaches back into older data.
                        literals_to(out, rng, alignment, 1 + min(distance, 24))
                        repeat(out, distance, length)
            for alignment in range(4):
                # Fills and copies longer than a match: several matches,
                # the later ones through the repeated distance.
                literals_to(out, rng, alignment, 4)
                repeat(out, 1, 3001 + alignment)
                literals_to(out, rng, alignment, 40)
                repeat(out, 37, 2000 + alignment)
                literals_to(out, rng, alignment, 4)
                repeat(out, 5000, 1500 + alignment)
    return out[:size]


def text(size):
    rng = Random(0x74657874)
    letters = b"etaoinshrdlucmfwypvbgkjqxz"
    vocabulary = []
    for _ in range(300):
        n = 1 + rng.below(4) + rng.below(6)
        vocabulary.append(bytes(letters[min(rng.below(26), rng.below(26))] for _ in range(n)))
    out = bytearray()
    while len(out) < size:
        words = [vocabulary[min(rng.below(300), rng.below(300))]
                 for _ in range(3 + rng.below(14))]
        sentence = b" ".join(words)
        out += sentence[:1].upper() + sentence[1:] + (b".\n" if rng.below(5) == 0 else b". ")
    return out[:size]


def calls(size):
    rng = Random(0x63616C6C)
    out = bytearray()
    while len(out) < size:
        for _ in range(16384):
            out += struct.pack("<I", 0xEB000000 | rng.below(1 << 24))
        out += b"\xEB" * 65536
        for i in range(16384):
            w = rng.word()
            if i % 5 == 0 or (i % 7 == 3):
                w = 0xEB000000 | (w & 0x00FFFFFF)
            elif i % 2:
                w = 0xE5900000 | (w & 0x000FF0FF)   # loads, as code has
            out += struct.pack("<I", w)
    del out[size:]
    for end in range(size & ~3, max(0, (size & ~3) - 32), -4):
        struct.pack_into("<I", out, end - 4, 0xEB000000 | rng.below(1 << 24))
    return out


KINDS = {"matches": matches, "text": text, "calls": calls}
# The test kernels made from these (tests/kernel/CMakeLists.txt) and booted
# by the system tests: one per kind, of these exact sizes.  They end one, two
# and three bytes past a word (whole words: the other test kernels), and
# leave three, two and one whole words after the branch filter's last group
# of four.
KERNELS = {"matches": (1 << 20) + 13, "text": (2 << 20) + 10, "calls": 589831}


def main():
    if sys.argv[1:] == ["--list"]:
        for kind, size in KERNELS.items():
            print(kind, size)
        return
    if len(sys.argv) != 4 or sys.argv[1] not in KINDS:
        sys.exit("usage: decoder_filler.py {%s} SIZE OUTPUT" % ",".join(KINDS))
    data = KINDS[sys.argv[1]](int(sys.argv[2], 0))
    with open(sys.argv[3], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
