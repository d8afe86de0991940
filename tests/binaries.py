"""What a built library exports and needs, read from its own tables: ELF (with
pyelftools), PE and Mach-O (read here, a few structures each), so that the
libraries of every platform are checked on this one.

`read(data)` gives a Binary: its format, machine, exported names (Mach-O's
leading underscore dropped), the libraries it loads, and per format:
ELF the symbol versions it needs; PE its imports; Mach-O its undefined
symbols with the library each binds to (None: looked up in the loading
process, as -undefined dynamic_lookup makes them), the weak symbols it lets
dyld bind across images, and its minimum OS version."""
import io
import struct
from dataclasses import dataclass, field


@dataclass
class Binary:
    format: str  # "ELF", "PE" or "Mach-O"
    machine: str  # "x86_64", "aarch64" (ELF) / "arm64" (Mach-O), "amd64" (PE)
    exports: list
    libraries: list  # DT_NEEDED, imported DLLs, LC_LOAD_DYLIB
    version_needs: dict = field(default_factory=dict)  # ELF: library -> [version names]
    undefined: dict = field(default_factory=dict)  # Mach-O: symbol -> library or None
    weak_bound: list = field(default_factory=list)  # Mach-O: weak symbols bound across images
    min_os: tuple = ()  # Mach-O: (major, minor, patch)
    build_version_command: str = ""  # Mach-O: LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX


def read(data):
    if data[:4] == b"\x7fELF":
        return _elf(data)
    if data[:2] == b"MZ":
        return _pe(data)
    if data[:4] in (b"\xcf\xfa\xed\xfe",):
        return _macho(data)
    raise ValueError(f"not a library of a known format (starts {data[:4]!r})")


# ---------------------------------------------------------------- ELF

def _elf(data):
    from elftools.elf.elffile import ELFFile
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.gnuversions import GNUVerNeedSection

    elf = ELFFile(io.BytesIO(data))
    exports, libraries, needs = [], [], {}
    symbols = elf.get_section_by_name(".dynsym")
    for sym in symbols.iter_symbols() if symbols else ():
        if (sym.name and sym["st_shndx"] != "SHN_UNDEF"
                and sym["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE")
                and sym["st_other"]["visibility"] in ("STV_DEFAULT", "STV_PROTECTED")):
            exports.append(sym.name)
    for section in elf.iter_sections():
        if isinstance(section, DynamicSection):
            libraries += [t.needed for t in section.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
        elif isinstance(section, GNUVerNeedSection):
            for need, aux in section.iter_versions():
                needs[need.name] = [a.name for a in aux]
    machine = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}.get(elf["e_machine"],
                                                                   elf["e_machine"])
    return Binary("ELF", machine, sorted(exports), libraries, version_needs=needs)


# ---------------------------------------------------------------- PE

def _pe(data):
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    coff = pe_offset + 4
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
    optional = coff + 20
    (magic,) = struct.unpack_from("<H", data, optional)
    directories = optional + (112 if magic == 0x20B else 96)  # PE32+ / PE32
    table = optional + optional_size
    spans = []
    for i in range(sections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in spans:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} in no section")

    def string(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode()

    export_rva, export_size = struct.unpack_from("<II", data, directories)
    import_rva, _ = struct.unpack_from("<II", data, directories + 8)
    exports = []
    if export_rva:
        (functions, names, _, names_rva, _) = struct.unpack_from("<IIIII", data,
                                                                  offset(export_rva) + 20)
        exports = [string(struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0])
                   for i in range(names)]
        # An entry exported by ordinal only has no name; count it too.
        exports += ["#ordinal"] * (functions - names)
    libraries = []
    if import_rva:
        at = offset(import_rva)
        while True:
            lookup, _, _, name_rva, thunks = struct.unpack_from("<IIIII", data, at)
            if not (lookup or name_rva or thunks):
                break
            libraries.append(string(name_rva))
            at += 20
    arch = {0x8664: "amd64", 0x14C: "x86", 0xAA64: "arm64"}.get(machine, hex(machine))
    return Binary("PE", arch, sorted(exports), libraries)


# ---------------------------------------------------------------- Mach-O

LC_SYMTAB = 0x2
# Every command that adds a library, in the order that symbols' library
# ordinals count.
LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB = 0xC, 0x80000018, 0x8000001F
LC_LAZY_LOAD_DYLIB, LC_LOAD_UPWARD_DYLIB = 0x20, 0x80000023
LC_DYLD_INFO, LC_DYLD_INFO_ONLY, LC_DYLD_EXPORTS_TRIE = 0x22, 0x80000022, 0x80000033
LC_DYLD_CHAINED_FIXUPS = 0x80000034
LC_BUILD_VERSION, LC_VERSION_MIN_MACOSX = 0x32, 0x24
N_STAB, N_PEXT, N_TYPE, N_EXT, N_UNDF = 0xE0, 0x10, 0x0E, 0x01, 0x0
FLAT_LOOKUP = -2  # the special library ordinal of a symbol looked up in the process


def _uleb(data, at, signed=False):
    """A LEB128 number at `at`, and the offset past it."""
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return (value - (1 << shift) if signed and byte & 0x40 else value), at


def _trie(data, start, size):
    """The names in an export trie (what dyld lets other images bind to)."""
    names, todo, seen = [], [(start, "")], set()
    while todo:
        node, prefix = todo.pop()
        if node in seen or not start <= node < start + size:
            raise ValueError("malformed export trie")
        seen.add(node)
        terminal, at = _uleb(data, node)
        if terminal:
            names.append(prefix)
        at += terminal
        children = data[at]
        at += 1
        for _ in range(children):
            end = data.index(b"\0", at)
            edge = data[at:end].decode()
            child, at = _uleb(data, end + 1)
            todo.append((start + child, prefix + edge))
    return names


def _binds(data, start, size, lazy=False):
    """(symbol, library ordinal) of each binding in dyld's bind opcodes."""
    at, end, ordinal, symbol, out = start, start + size, 0, None, []
    while at < end:
        op, imm = data[at] & 0xF0, data[at] & 0x0F
        at += 1
        if op == 0x00:  # DONE; lazy bindings are separated by it
            if not lazy:
                break
        elif op == 0x10:  # SET_DYLIB_ORDINAL_IMM
            ordinal = imm
        elif op == 0x20:  # SET_DYLIB_ORDINAL_ULEB
            ordinal, at = _uleb(data, at)
        elif op == 0x30:  # SET_DYLIB_SPECIAL_IMM: 0, -1, -2, -3
            ordinal = imm - 16 if imm else 0
        elif op == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM
            stop = data.index(b"\0", at)
            symbol, at = data[at:stop].decode(), stop + 1
        elif op == 0x50:  # SET_TYPE_IMM
            pass
        elif op == 0x60:  # SET_ADDEND_SLEB
            _, at = _uleb(data, at, signed=True)
        elif op in (0x70, 0x80):  # SET_SEGMENT_AND_OFFSET_ULEB, ADD_ADDR_ULEB
            _, at = _uleb(data, at)
        elif op in (0x90, 0xB0):  # DO_BIND, DO_BIND_ADD_ADDR_IMM_SCALED
            out.append((symbol, ordinal))
        elif op == 0xA0:  # DO_BIND_ADD_ADDR_ULEB
            _, at = _uleb(data, at)
            out.append((symbol, ordinal))
        elif op == 0xC0:  # DO_BIND_ULEB_TIMES_SKIPPING_ULEB
            _, at = _uleb(data, at)
            _, at = _uleb(data, at)
            out.append((symbol, ordinal))
        elif op == 0xD0 and imm == 0:  # THREADED: SET_BIND_ORDINAL_TABLE_SIZE_ULEB
            _, at = _uleb(data, at)
        elif op == 0xD0 and imm == 1:  # THREADED: APPLY
            pass
        else:
            raise ValueError(f"unknown bind opcode {op | imm:#x}")
    return out


def _chained_imports(data, start):
    """(symbol, library ordinal) of each import of LC_DYLD_CHAINED_FIXUPS."""
    (_, _, imports_at, symbols_at, count, kind, _) = struct.unpack_from("<7I", data, start)
    out = []
    for i in range(count):
        if kind == 1:  # DYLD_CHAINED_IMPORT
            (word,) = struct.unpack_from("<I", data, start + imports_at + 4 * i)
            ordinal, name = word & 0xFF, word >> 9
            ordinal = ordinal - 256 if ordinal >= 0xF0 else ordinal
        elif kind == 2:  # DYLD_CHAINED_IMPORT_ADDEND
            (word, _) = struct.unpack_from("<Ii", data, start + imports_at + 8 * i)
            ordinal, name = word & 0xFF, word >> 9
            ordinal = ordinal - 256 if ordinal >= 0xF0 else ordinal
        else:  # DYLD_CHAINED_IMPORT_ADDEND64
            (word, name, _) = struct.unpack_from("<IIQ", data, start + imports_at + 16 * i)
            ordinal = word & 0xFFFF
            ordinal = ordinal - 65536 if ordinal >= 0xFFF0 else ordinal
        at = start + symbols_at + name
        out.append((data[at:data.index(b"\0", at)].decode(), ordinal))
    return out


def _version(word):
    return (word >> 16, (word >> 8) & 0xFF, word & 0xFF)


def _macho(data):
    (_, cputype, _, _, ncmds, _, _, _) = struct.unpack_from("<IiiIIIII", data, 0)
    at = 32
    dylibs, symtab, trie, min_os, command = [], None, None, (), ""
    binds, weak_bound = [], []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == LC_SYMTAB:
            symtab = struct.unpack_from("<IIII", data, at + 8)
        elif cmd in (LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                     LC_LOAD_UPWARD_DYLIB):
            (name_at,) = struct.unpack_from("<I", data, at + 8)
            dylibs.append(data[at + name_at:data.index(b"\0", at + name_at)].decode())
        elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
            (_, _, bind, bind_size, weak, weak_size, lazy, lazy_size, *trie) = \
                struct.unpack_from("<10I", data, at + 8)
            binds += _binds(data, bind, bind_size) + _binds(data, lazy, lazy_size, lazy=True)
            weak_bound += [name for name, _ in _binds(data, weak, weak_size)]
        elif cmd == LC_DYLD_CHAINED_FIXUPS:
            binds += _chained_imports(data, struct.unpack_from("<I", data, at + 8)[0])
        elif cmd == LC_DYLD_EXPORTS_TRIE:
            trie = struct.unpack_from("<II", data, at + 8)
        elif cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", data, at + 8)
            min_os, command = _version(minos), f"LC_BUILD_VERSION platform {platform}"
        elif cmd == LC_VERSION_MIN_MACOSX:
            min_os, command = _version(struct.unpack_from("<I", data, at + 8)[0]), \
                "LC_VERSION_MIN_MACOSX"
        at += size

    def library(ordinal):
        if ordinal == FLAT_LOOKUP:
            return None
        return dylibs[ordinal - 1] if 0 < ordinal <= len(dylibs) else f"ordinal {ordinal}"

    # What dyld binds, and to which library, is in the bind opcodes or the
    # chained fixups; the symbol table adds the undefined names bound nowhere.
    exports, undefined = set(), {name: library(o) for name, o in binds if name}
    if symtab:
        symoff, nsyms, stroff, _ = symtab
        for i in range(nsyms):
            strx, ntype, _, _, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            if ntype & N_STAB or not ntype & N_EXT:
                continue
            name = data[stroff + strx:data.index(b"\0", stroff + strx)].decode()
            if ntype & N_TYPE == N_UNDF:
                undefined.setdefault(name, "not bound")
            elif not ntype & N_PEXT:
                exports.add(name)
    if trie and trie[1]:
        exports |= set(_trie(data, *trie))
    machine = {0x0100000C: "arm64", 0x01000007: "x86_64"}.get(cputype, hex(cputype))
    return Binary("Mach-O", machine, sorted(n[1:] if n.startswith("_") else n for n in exports),
                  dylibs, undefined=undefined, weak_bound=sorted(set(weak_bound)), min_os=min_os,
                  build_version_command=command)
