"""Makes a copy of wine's ucrtbase.dll in which the complex-number accessors
that wine leaves as stubs have their real bodies, for numpy's Windows wheels
(which call crealf at import and abort on the stub).

    python patch_ucrtbase.py WINE_UCRTBASE OUT

The copy is loaded as a native DLL (WINEDLLOVERRIDES=ucrtbase=n,b), so its
"Wine builtin DLL" marker is cleared.  Each body fits in the 24 bytes of the
stub it replaces.  The accessors follow the Windows x64 convention: an 8-byte
_Fcomplex travels in rcx, a 16-byte _Dcomplex or _Lcomplex (long double is
double there) by reference; the result comes back in xmm0.
"""
import re
import sys
from pathlib import Path

import pe

BODIES = {
    "crealf": "66 0f 6e c1 c3",                       # movd xmm0, ecx; ret
    "cimagf": "48 89 c8 48 c1 e8 20 66 0f 6e c0 c3",  # mov rax, rcx; shr rax, 32; movd xmm0, eax; ret
    "cimag": "f2 0f 10 41 08 c3",                     # movsd xmm0, [rcx+8]; ret
    "creall": "f2 0f 10 01 c3",                       # movsd xmm0, [rcx]; ret
    "cimagl": "f2 0f 10 41 08 c3",                    # movsd xmm0, [rcx+8]; ret
}
# winebuild's stub: sub rsp, 0x28; lea rcx, [dll name]; lea rdx, [function name];
# call __wine_spec_unimplemented_stub
STUB = re.compile(rb"\x48\x83\xec\x28\x48\x8d\x0d....\x48\x8d\x15....\xe8", re.S)
MARKER = b"Wine builtin DLL"


def patch(image):
    exports = image.exports()
    starts = sorted(set(exports.values()))
    done = []
    for name, body in BODIES.items():
        code = bytes.fromhex(body)
        rva = exports[name]
        at = image.offset(rva)
        following = [s for s in starts if s > rva]
        room = following[0] - rva if following else len(code)
        if image.data[at:at + len(code)] == code:
            continue
        if not STUB.match(bytes(image.data[at:at + 24])) or room < len(code):
            raise SystemExit(f"patch_ucrtbase: {name} is neither wine's stub nor the body")
        image.data[at:at + len(code)] = code
        done.append(name)
    if image.data[0x40:0x40 + len(MARKER)] == MARKER:
        image.data[0x40:0x40 + len(MARKER)] = bytes(len(MARKER))
    return done


if __name__ == "__main__":
    source, out = sys.argv[1:3]
    image = pe.read(source)
    done = patch(image)
    Path(out).write_bytes(bytes(image.data))
    print("patch_ucrtbase: bodies given to", ", ".join(done) or "nothing (none was a stub)")
