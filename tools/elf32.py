"""A reader for the little-endian 32-bit ARM ELF files the image build makes:
sections, symbols and relocations, which is all the image checks need."""
import struct

SHT_SYMTAB = 2
SHT_DYNAMIC = 6
SHT_NOBITS = 8
SHT_REL = 9
SHT_RELA = 4
SHT_DYNSYM = 11
SHF_ALLOC = 0x2
PT_DYNAMIC = 2
PT_INTERP = 3


class Section:
    def __init__(self, name, type_, flags, addr, offset, size, link, info, entsize):
        self.name, self.type, self.flags = name, type_, flags
        self.addr, self.offset, self.size = addr, offset, size
        self.link, self.info, self.entsize = link, info, entsize

    @property
    def alloc(self):
        return bool(self.flags & SHF_ALLOC)


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError("%s is not a little-endian 32-bit ELF file" % path)
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, _, _,
         self.phentsize, self.phnum, self.shentsize, self.shnum,
         self.shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", d, 16)
        raw = [struct.unpack_from("<IIIIIIIIII", d, self.shoff + i * self.shentsize)
               for i in range(self.shnum)]
        names = raw[self.shstrndx]
        self.sections = []
        for r in raw:
            name = self._string(names[4], r[0])
            self.sections.append(Section(name, r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[9]))
        self.segments = [struct.unpack_from("<IIIIIIII", d, self.phoff + i * self.phentsize)
                         for i in range(self.phnum)]
        self.symbols = {}
        self.symbol_list = []
        for sec in self.sections:
            if sec.type != SHT_SYMTAB:
                continue
            strtab = self.sections[sec.link]
            for i in range(sec.size // 16):
                name_off, value, size, info, _, shndx = struct.unpack_from(
                    "<IIIBBH", d, sec.offset + i * 16)
                name = self._string(strtab.offset, name_off)
                entry = (name, value, size, info & 0xF, info >> 4, shndx)
                self.symbol_list.append(entry)
                if name and not name.startswith("$"):
                    self.symbols.setdefault(name, entry)

    def _string(self, table_offset, offset):
        start = table_offset + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def sym(self, name):
        return self.symbols[name][1]

    def has(self, name):
        return name in self.symbols

    def relocations(self):
        """Yields (target section, offset, type, symbol name) for every
        relocation kept in the file (the image is linked with --emit-relocs)."""
        for sec in self.sections:
            if sec.type not in (SHT_REL, SHT_RELA):
                continue
            target = self.sections[sec.info]
            symtab = self.sections[sec.link]
            strtab = self.sections[symtab.link]
            step = 8 if sec.type == SHT_REL else 12
            for i in range(sec.size // step):
                offset, info = struct.unpack_from("<II", self.data, sec.offset + i * step)
                symidx = info >> 8
                name_off = struct.unpack_from("<I", self.data, symtab.offset + symidx * 16)[0]
                name = self._string(strtab.offset, name_off) if symidx else ""
                yield target, offset, info & 0xFF, name
