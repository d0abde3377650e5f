#!/usr/bin/env python3
"""Checks a linked boot image against the layout that loaders, firmware and
the start-up rely on.
Usage: check_image.py [--any-payload] IMAGE.elf IMAGE.bin
(--any-payload: for test images that carry a deliberately broken stream)

Fails (exit 1, one line per fault) on: a wrong header word or PE field, a
misplaced section or start-up piece, a dynamic relocation or dynamic-linking
section, an absolute address anywhere but in the GOT, the headers and the
start-up's link-address literals, a GOT word that is not a link address
inside the image, or a payload that is not where the layout puts it.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf32  # noqa: E402
from check_relocations import ABSOLUTE, DYNAMIC, forbidden_relocations  # noqa: E402

NOP = 0xE320F000

# The start-up's pieces, in the order the image must hold them.
STARTUP_ORDER = [
    "startup_entry", "startup_resume_point", "startup_self_move",
    "startup_fixup_and_unpack", "startup_literals",
    "enable_caches", "cache_op_dispatch", "cpu_cache_op_table",
    "hyp_reentry_vectors", "hand_over_to_kernel", "hand_over_from_hyp_with_mmu",
    "startup_from_firmware_stub",
]

# Routines and vector tables that must lie on 32 bytes.
ALIGNED_32 = ("hyp_reentry_vectors", "hyp_stub_vectors", "enable_caches",
              "disable_caches", "clean_caches_for_range")

class Checker:
    def __init__(self, elf_path, bin_path, any_payload=False):
        self.any_payload = any_payload
        self.elf = elf32.Elf(elf_path)
        # The layout facts, from the image's absolute symbols.
        self.page = self.elf.sym("IMAGE_HEADER_SIZE")
        self.file_align = self.elf.sym("IMAGE_FILE_ALIGNMENT")
        with open(bin_path, "rb") as f:
            self.bin = f.read()
        self.faults = []

    def expect(self, ok, what):
        if not ok:
            self.faults.append(what)

    # Reads past the file's end give -1, which no check accepts.
    def word(self, offset):
        if offset + 4 > len(self.bin):
            return -1
        return struct.unpack_from("<I", self.bin, offset)[0]

    def half(self, offset):
        if offset + 2 > len(self.bin):
            return -1
        return struct.unpack_from("<H", self.bin, offset)[0]

    def run(self):
        e = self.elf
        image_end = e.sym("image_end")
        text = e.section(".text")
        data = e.section(".data")
        bss = e.section(".bss")
        text_end = text.addr + text.size
        stack_top = e.sym("startup_stack_top")
        data_vsize = (stack_top - data.addr + self.file_align - 1) & ~(self.file_align - 1)

        # The file is the image, and its end is the image end.
        self.expect(len(self.bin) == image_end, "file length %#x != image end %#x"
                    % (len(self.bin), image_end))
        self.expect(image_end % self.file_align == 0,
                    "image end %#x not on %#x" % (image_end, self.file_align))
        self.check_sections(text, data, bss, image_end)
        self.check_header(image_end)
        self.check_pe(text, data, text_end, data_vsize)
        self.check_startup()
        self.check_startup_literals()
        self.check_table_and_payload(text_end)
        self.check_got_and_areas(data, image_end, stack_top, data.addr + data_vsize)
        self.check_relocations()
        return self.faults

    def check_sections(self, text, data, bss, image_end):
        e = self.elf
        alloc = [s for s in e.sections if s.alloc]
        names = [s.name for s in alloc]
        self.expect(names == [".header", ".text", ".data", ".bss"],
                    "allocated sections are %s, not .header .text .data .bss" % names)
        header = e.section(".header")
        page = self.page
        self.expect(header is not None and header.addr == 0 and header.size == page,
                    ".header must be %#x bytes at 0" % page)
        self.expect(text.addr == page and text.size % page == 0,
                    ".text must start at %#x and fill whole pages" % page)
        self.expect(data.addr == text.addr + text.size, ".data must follow .text")
        self.expect(data.size % self.file_align == 0 and data.addr + data.size == image_end,
                    ".data's file part must end the image on %#x" % self.file_align)
        self.expect(bss.type == elf32.SHT_NOBITS and bss.addr == image_end,
                    ".bss must be memory only, at the image end")
        for s in e.sections:
            self.expect(s.type not in (elf32.SHT_DYNAMIC, elf32.SHT_DYNSYM),
                        "dynamic-linking section %s" % s.name)
            self.expect(not s.name.startswith((".rel.dyn", ".rela.dyn", ".rel.plt", ".plt")),
                        "dynamic-linking section %s" % s.name)
        for seg in e.segments:
            self.expect(seg[0] not in (elf32.PT_DYNAMIC, elf32.PT_INTERP),
                        "dynamic-linking program header type %d" % seg[0])

    def check_header(self, image_end):
        e = self.elf
        w = self.word
        self.expect(self.bin[:4] == b"MZ\x25\xe2", "the file must start with MZ 25 e2")
        self.expect(w(0) == 0xE2255A4D and w(4) == 0xE2255A4D, "header words 0 and 1")
        self.expect(all(w(o) == 0xE1A00000 for o in range(8, 0x20, 4)), "six MOV r0, r0 no-ops")
        # B startup_entry from 0x20.
        target = 0x20 + 8 + ((w(0x20) & 0xFFFFFF) << 2)
        self.expect(w(0x20) >> 24 == 0xEA and target == e.sym("startup_entry"),
                    "word 0x20 must branch to startup_entry")
        self.expect(w(0x24) == 0x016F2818, "magic at 0x24")
        self.expect(w(0x28) == 0, "image start at 0x28")
        self.expect(w(0x2C) == image_end, "image end at 0x2c")
        self.expect(w(0x30) == 0x04030201, "byte-order word at 0x30")
        self.expect(w(0x34) == 0x45454545, "word at 0x34")
        self.expect(w(0x38) == e.sym("boot_image_table"), "boot_image_table offset at 0x38")
        self.expect(w(0x3C) == 0x40, "PE header offset at 0x3c")

    def check_pe(self, text, data, text_end, data_vsize):
        e = self.elf
        w, h = self.word, self.half
        page = self.page
        expected = [
            (0x40, 4, 0x00004550, "signature"), (0x44, 2, 0x01C2, "Machine"),
            (0x46, 2, 2, "NumberOfSections"), (0x48, 4, 0, "TimeDateStamp"),
            (0x4C, 4, 0, "PointerToSymbolTable"), (0x50, 4, 0, "NumberOfSymbols"),
            (0x54, 2, 0x90, "SizeOfOptionalHeader"), (0x56, 2, 0x0306, "Characteristics"),
            (0x58, 2, 0x010B, "Magic"), (0x5A, 2, 0x1402, "linker version"),
            (0x5C, 4, text.size, "SizeOfCode"), (0x60, 4, data_vsize, "SizeOfInitializedData"),
            (0x64, 4, 0, "SizeOfUninitializedData"),
            (0x68, 4, e.sym("firmware_entry"), "AddressOfEntryPoint"),
            (0x6C, 4, page, "BaseOfCode"), (0x70, 4, data.addr, "BaseOfData"),
            (0x74, 4, 0, "ImageBase"), (0x78, 4, page, "SectionAlignment"),
            (0x7C, 4, self.file_align, "FileAlignment"), (0x80, 4, 0, "OS version"),
            (0x84, 4, 1, "image version"), (0x88, 4, 0, "subsystem version"),
            (0x8C, 4, 0, "Win32VersionValue"),
            (0x90, 4, data.addr + data_vsize, "SizeOfImage"), (0x94, 4, page, "SizeOfHeaders"),
            (0x98, 4, 0, "CheckSum"), (0x9C, 2, 10, "Subsystem"),
            (0x9E, 2, 0, "DllCharacteristics"), (0xB0, 4, 0, "LoaderFlags"),
            (0xB4, 4, 6, "NumberOfRvaAndSizes"),
        ]
        for offset, size, value, name in expected:
            got = w(offset) if size == 4 else h(offset)
            self.expect(got == value, "PE %s at %#x is %#x, not %#x" % (name, offset, got, value))
        self.expect(all(w(o) == 0 for o in range(0xA0, 0xB0, 4)), "stack and heap sizes")
        self.expect(all(w(o) == 0 for o in range(0xB8, 0xE8, 4)), "data directories must be 0")
        sections = [
            (0xE8, b".text\0\0\0", text.size, page, text.size, page, 0x60000020),
            (0x110, b".data\0\0\0", data_vsize, data.addr, data.size, data.addr, 0xC0000040),
        ]
        for at, name, vsize, vaddr, rawsize, rawptr, flags in sections:
            got = (self.bin[at:at + 8],) + struct.unpack_from("<IIIIIIHHI", self.bin, at + 8)
            want = (name, vsize, vaddr, rawsize, rawptr, 0, 0, 0, 0, flags)
            self.expect(got == want, "section header at %#x is %s, not %s" % (at, got, want))
        self.expect(w(0x138) == NOP and w(0x13C) == NOP, "two no-ops after the section table")
        self.expect(not any(self.bin[0x140:page]), "zero fill up to %#x" % page)

    def check_startup(self):
        e = self.elf
        self.expect(e.sym("startup_entry") == self.page,
                    "startup_entry must be at %#x" % self.page)
        missing = [n for n in STARTUP_ORDER + list(ALIGNED_32) if not e.has(n)]
        self.expect(not missing, "start-up pieces missing: %s" % missing)
        if missing:
            return
        addrs = [e.sym(n) for n in STARTUP_ORDER]
        self.expect(addrs == sorted(addrs),
                    "start-up pieces out of order: %s" % list(zip(STARTUP_ORDER, map(hex, addrs))))
        for name in ALIGNED_32:
            self.expect(e.sym(name) % 32 == 0, "%s must lie on 32 bytes" % name)
        for name in ("hyp_reentry_vectors", "hyp_stub_vectors"):
            self.check_nop_fill_before(name)

    def check_startup_literals(self):
        """Each word of startup_literals, at its named offset, holds what the
        start-up reads there."""
        e = self.elf
        lit = e.sym("startup_literals")
        stack_word = lit + e.sym("STARTUP_LIT_STACK_TOP")
        size_word = lit + e.sym("STARTUP_LIT_UNPACKED_SIZE")
        expected = {
            "STARTUP_LIT_OWN_ADDRESS": lit,
            "STARTUP_LIT_ZERO_INIT_START": e.sym("zero_init_start"),
            "STARTUP_LIT_ZERO_INIT_END": e.sym("zero_init_end"),
            "STARTUP_LIT_GOT_START": e.sym("global_offset_table"),
            "STARTUP_LIT_GOT_END": e.sym("global_offset_table_end"),
            "STARTUP_LIT_STACK_TOP": e.sym("startup_stack_top") - stack_word,
            "STARTUP_LIT_IMAGE_END": e.sym("image_end") - stack_word,
            # Added to the running address 8 bytes below the resume point.
            "STARTUP_LIT_CACHES_HEADROOM": e.sym("zero_init_end")
            - (e.sym("startup_resume_point") - 8) + e.sym("CACHES_ON_HEADROOM"),
            "STARTUP_LIT_UNPACKED_SIZE": e.sym("unpacked_size_trailer") - size_word,
        }
        self.expect(len(expected) == e.sym("STARTUP_LIT_COUNT"),
                    "startup_literals has %d words, not %d"
                    % (e.sym("STARTUP_LIT_COUNT"), len(expected)))
        for name, value in expected.items():
            at = lit + e.sym(name)
            got = self.word(at)
            self.expect(got == value & 0xFFFFFFFF, "startup_literals word %s at %#x is %#x, not %#x"
                        % (name, at, got, value & 0xFFFFFFFF))

    def check_nop_fill_before(self, name):
        """The alignment gap before a vector table holds no-op words only."""
        e = self.elf
        at = e.sym(name)
        # The gap starts where the last code below the table ends (a label
        # without a size covers at least its own instruction).
        ends = [v + max(s, 4) for (n, v, s, t, b, x) in e.symbol_list
                if n and not n.startswith("$") and t in (0, 2) and x != 0xFFF1 and v < at
                and v + max(s, 4) <= at]
        start = max(ends) if ends else at
        gap = range(start, at, 4)
        self.expect(all(self.word(o) == NOP for o in gap),
                    "the fill before %s is not no-op words" % name)

    def check_table_and_payload(self, text_end):
        e = self.elf
        w = self.word
        table = e.sym("boot_image_table")
        pstart, pend = e.sym("payload_start"), e.sym("payload_end")
        self.expect(table % 4 == 0, "boot_image_table must be word aligned")
        self.expect(table < e.sym("constant_data_start"), "boot_image_table must precede the constants")
        words = [w(table + 4 * i) for i in range(7)]
        self.expect(words[0] == 6 and words[1] == 0x5A534C4B and words[2] == pend - 4
                    and words[4] == e.sym("KERNEL_IMAGE_OFFSET") and words[5] == e.sym("ARENA_SIZE")
                    and words[6] == 0, "boot_image_table words %s" % list(map(hex, words)))
        self.expect(self.bin[table + 28:table + 32] == b"\xff\x0d\x0a\x00",
                    "the four bytes after boot_image_table")
        self.expect(pstart == e.sym("constant_data_end"), "the payload must follow the constants")
        if not self.any_payload:
            self.expect(self.bin[pstart:pstart + 6] == b"\xfd7zXZ\x00",
                        "no XZ stream at payload_start")
            self.expect(self.bin[pend - 6:pend - 4] == b"YZ",
                        "the stream must end right before the trailer")
        self.expect(not any(self.bin[pend:text_end]), "zero fill after the trailer")

    def check_got_and_areas(self, data, image_end, stack_top, mem_end):
        e = self.elf
        got, got_end = e.sym("global_offset_table"), e.sym("global_offset_table_end")
        zstart, zend = e.sym("zero_init_start"), e.sym("zero_init_end")
        self.expect(got == data.addr, "the GOT must start .data")
        self.expect(got_end > got, "the GOT is empty")
        slots = [self.word(o) for o in range(got, got_end, 4)]
        for i, value in enumerate(slots):
            self.expect(0 < value < mem_end, "GOT slot %d holds %#x, outside the image" % (i, value))
        self.expect(zstart == image_end and zstart % 4 == 0 and zend % 4 == 0,
                    "zero_init_area must start at the image end, on words")
        stack_size = e.sym("STARTUP_STACK_SIZE")
        self.expect(stack_top - zend == stack_size,
                    "the start-up stack must be %#x bytes" % stack_size)
        self.expect(stack_top % 8 == 0, "the stack top must be 8-byte aligned")
        # The zero-initialised area holds the decompression side's globals,
        # each reached through a GOT slot.
        reached = set(slots)
        for name, value, size, kind, bind, shndx in e.symbol_list:
            if kind == 1 and size and zstart <= value < zend:
                self.expect(value in reached, "%s lies in zero_init_area without a GOT slot" % name)
        for name in ("payload_start", "payload_end", "halt_with_message"):
            self.expect(e.has(name) and e.sym(name) in reached, "%s has no GOT slot" % name)

    def check_relocations(self):
        e = self.elf
        # Link addresses by design: the headers' fields (offsets for the
        # loaders), the boot_image_table's words and the link-address words
        # of startup_literals (those before its stack-top word).
        table = e.sym("boot_image_table")
        literals = e.sym("startup_literals")
        allowed_ranges = [(0, self.page), (table, table + 28),
                          (literals, literals + e.sym("STARTUP_LIT_STACK_TOP"))]
        for fault in forbidden_relocations(e, DYNAMIC)[0]:
            self.faults.append("dynamic relocation " + fault)
        absolute, count = forbidden_relocations(
            e, ABSOLUTE, lambda section, offset: any(lo <= offset < hi for lo, hi in allowed_ranges))
        for fault in absolute:
            self.faults.append("absolute address %s outside the GOT" % fault)
        self.expect(count > 0, "no relocations kept: link with --emit-relocs")


def main(argv):
    any_payload = argv[:1] == ["--any-payload"]
    if any_payload:
        argv = argv[1:]
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = Checker(argv[0], argv[1], any_payload).run()
    for f in faults:
        print("check_image: %s: %s" % (argv[1], f), file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
