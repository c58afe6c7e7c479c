"""The shared libraries a program names in its dynamic section (DT_NEEDED) stay within a short
list: each one is mapped and relocated at every start, and the program is started all the time.
Heavy libraries live in modules beside the program that only the commands needing them open.

    program_links_test.py FILE [--sanitized] [--shared-small]

Read from the ELF file itself. Exits 1 naming each library outside the list."""

import struct
import sys

# What every start pays anyway: the C library and the loader. The C++ runtime and libgcc_s are
# allowed for builds that do not link them in (TAVREL_LINK_IN=OFF).
ALLOWED = {
    "libc.so.6",
    "libm.so.6",
    "libstdc++.so.6",
    "libgcc_s.so.1",
    "ld-linux-x86-64.so.2",
}
# A sanitizer build carries the sanitizers' runtimes (gcc's, clang's names); clang links its
# runtime into the program, with the resolver library that runtime's interceptors need.
SANITIZER_PREFIXES = ("libasan.so", "libubsan.so", "liblsan.so", "libtsan.so", "libclang_rt.",
                      "libresolv.so")
# A build that does not link the small libraries in (TAVREL_LINK_IN=OFF: the sanitizer and fuzz
# builds) takes them shared.
SMALL_PREFIXES = ("libfmt.so", "libyaml-cpp.so", "libpcre2-8.so", "libzstd.so")

PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5


def needed(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise ValueError(f"{path}: not an ELF file")
    if data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path}: not a 64-bit little-endian ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
    if dynamic is None:
        return []  # a static program names no library
    entries, strtab = [], None
    for at in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == DT_NULL:
            break
        if tag == DT_NEEDED:
            entries.append(value)
        elif tag == DT_STRTAB:
            strtab = value
    if strtab is None:
        raise ValueError(f"{path}: a dynamic section without a string table")
    # The string table is given as an address: find the file offset through its segment.
    base = next((off + strtab - vaddr for vaddr, off, size in loads if vaddr <= strtab < vaddr + size), None)
    if base is None:
        raise ValueError(f"{path}: the string table lies outside every segment")
    names = []
    for value in entries:
        end = data.index(b"\0", base + value)
        names.append(data[base + value:end].decode())
    return names


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path, options = argv[1], argv[2:]
    allowed_prefixes = (SANITIZER_PREFIXES if "--sanitized" in options else ()) + \
        (SMALL_PREFIXES if "--shared-small" in options else ())
    names = needed(path)
    outside = [n for n in names if n not in ALLOWED and not n.startswith(allowed_prefixes)]
    if outside:
        print(f"{path}: libraries not allowed at start: {', '.join(outside)} "
              f"(open them in a module beside the program, as cli/src/base/zip does)")
        return 1
    print(f"{path}: {len(names)} libraries at start, all allowed: {', '.join(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
