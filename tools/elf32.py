"""The one ELF reader of the Python tools and tests: little-endian 32-bit
ARM ELF files as the image build makes them (linked images and the objects
of static libraries): sections, segments, symbols and relocations."""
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
    def __init__(self, path, data=None):
        """Reads the file at path, or takes its bytes from data (path then
        only names it)."""
        self.path = path
        if data is None:
            with open(path, "rb") as f:
                data = f.read()
        self.data = data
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

    def undefined_symbols(self):
        """Names of the symbols the file uses but does not define."""
        return sorted({n for (n, v, s, t, b, x) in self.symbol_list if n and x == 0})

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


def archive_members(path):
    """The ELF objects of a static library (a GNU ar archive), each named
    archive(member)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"!<arch>\n":
        raise ValueError("%s is not an ar archive" % path)
    members, long_names, pos = [], b"", 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        if header[58:60] != b"`\n":
            raise ValueError("%s: bad member header at %#x" % (path, pos))
        name = header[:16].decode().rstrip()
        size = int(header[48:58].decode())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == "//":
            long_names = body
            continue
        if name in ("/", "/SYM64/"):
            continue
        if name.startswith("/"):
            start = int(name[1:])
            name = long_names[start:long_names.index(b"/\n", start)].decode()
        else:
            name = name.rstrip("/")
        members.append(Elf("%s(%s)" % (path, name), body))
    return members
