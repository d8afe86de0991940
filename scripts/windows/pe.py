"""A reader of the few parts of 64-bit Windows PE files that the Windows
build needs: sections, the export table and the imported DLLs.

    python pe.py exports FILE     the exported names, one a line
    python pe.py imports FILE     the imported DLLs, one a line
    python pe.py def DLL          a module-definition file of DLL's exports
                                  (data exports marked DATA), for an import
                                  library
"""
import struct
import sys

IMAGE_SCN_MEM_EXECUTE = 0x20000000


class PE:
    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise ValueError("not a PE file (no MZ header)")
        nt = self.u32(0x3C)
        if self.data[nt:nt + 4] != b"PE\0\0":
            raise ValueError("not a PE file (no PE signature)")
        sections, optional_size = struct.unpack_from("<H12xH", self.data, nt + 6)
        optional = nt + 24
        if self.u16(optional) != 0x20B:
            raise ValueError("not a 64-bit (PE32+) image")
        self.directories = [struct.unpack_from("<II", self.data, optional + 112 + 8 * i)
                            for i in range(self.u32(optional + 108))]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            flags = self.u32(table + 40 * i + 36)
            self.sections.append((name.rstrip(b"\0").decode(), rva, max(vsize, rawsize), rawptr,
                                  rawsize, flags))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def section_of(self, rva):
        for section in self.sections:
            if section[1] <= rva < section[1] + section[2]:
                return section
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def offset(self, rva):
        """The file offset of an RVA that lies in a section's raw data."""
        _, start, _, rawptr, rawsize, _ = self.section_of(rva)
        if rva - start >= rawsize:
            raise ValueError(f"RVA {rva:#x} has no bytes in the file")
        return rawptr + rva - start

    def cstring(self, rva):
        at = self.offset(rva)
        return bytes(self.data[at:self.data.index(b"\0", at)]).decode("ascii")

    def exports(self):
        """{name: rva} of the exports by name (forwarders included as their RVA)."""
        rva, size = self.directories[0]
        if not rva:
            return {}
        d = self.offset(rva)
        names, functions, name_table, ordinal_table = struct.unpack_from("<20xIIIII", self.data, d)[1:]
        result = {}
        for i in range(names):
            name = self.cstring(self.u32(self.offset(name_table) + 4 * i))
            index = self.u16(self.offset(ordinal_table) + 2 * i)
            result[name] = self.u32(self.offset(functions) + 4 * index)
        return result

    def is_code(self, rva):
        return bool(self.section_of(rva)[5] & IMAGE_SCN_MEM_EXECUTE)

    def imports(self):
        """The names of the DLLs imported (the ordinary and the delay-load tables)."""
        result = []
        rva, _ = self.directories[1]
        if rva:
            at = self.offset(rva)
            while any(self.data[at:at + 20]):
                result.append(self.cstring(self.u32(at + 12)))
                at += 20
        if len(self.directories) > 13 and self.directories[13][0]:
            at = self.offset(self.directories[13][0])
            while any(self.data[at:at + 32]):
                result.append(self.cstring(self.u32(at + 4)))
                at += 32
        return result


def read(path):
    with open(path, "rb") as f:
        return PE(f.read())


def module_definition(pe, library):
    lines = [f"LIBRARY {library}", "EXPORTS"]
    for name, rva in sorted(pe.exports().items()):
        lines.append(name if pe.is_code(rva) else f"{name} DATA")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    command, path = sys.argv[1:3]
    pe = read(path)
    if command == "exports":
        print("\n".join(sorted(pe.exports())))
    elif command == "imports":
        print("\n".join(pe.imports()))
    elif command == "def":
        sys.stdout.write(module_definition(pe, path.replace("\\", "/").rpartition("/")[2]))
    else:
        sys.exit(f"unknown command {command}")
