#!/usr/bin/env python3
"""Moves the relocations of one section out of a static PIE's start.

    defer_relocs.py EXECUTABLE [SECTION]      (default .data.rel.ro.deferred)

The relative relocations whose targets lie in SECTION are moved to the end of
the dynamic relocation table, the table's size (DT_RELASZ, DT_RELACOUNT) is cut
so that the C runtime's start no longer applies them, and where they are is
written into the executable's `orvane_deferred_relocs` record, from which
applyDeferredRelocations() applies them later (deferred_relocs.h).

Refuses (exit status 1, the file unchanged) when the section holds a
relocation of another kind, lies outside the read-only-after-relocation
segment, or the record is missing. A file without the section, or one already
rewritten, is left as it is. The file is replaced in one rename.
"""
import os
import struct
import sys
import tempfile

MAGIC = (0x6465727265666564, 0x73636F6C65722D2D)
RECORD = "orvane_deferred_relocs"
PT_LOAD, PT_DYNAMIC, PT_GNU_RELRO = 1, 2, 0x6474E552
DT_NULL, DT_RELA, DT_RELASZ, DT_RELAENT, DT_RELACOUNT = 0, 7, 8, 9, 0x6FFFFFF9
R_X86_64_RELATIVE = 8
PAGE = 4096


def fail(message):
    print(f"defer_relocs.py: {message}", file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: defer_relocs.py EXECUTABLE [SECTION]")
    path = sys.argv[1]
    wanted = sys.argv[2] if len(sys.argv) == 3 else ".data.rel.ro.deferred"
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        fail(f"{path}: not a 64-bit little-endian ELF file")
    (phoff, shoff) = struct.unpack_from("<QQ", data, 0x20)
    (phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from("<HHHHH", data, 0x36)

    segments = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    shstr = sections[shstrndx]

    def name_at(table, offset):
        start = table[4] + offset
        return data[start:data.index(b"\0", start)].decode()

    def file_offset(vaddr, size):
        for (p_type, _, p_off, p_vaddr, _, p_filesz, _, _) in segments:
            if p_type == PT_LOAD and p_vaddr <= vaddr and vaddr + size <= p_vaddr + p_filesz:
                return p_off + vaddr - p_vaddr
        fail(f"{path}: address {vaddr:#x} is not in the file")

    by_name = {name_at(shstr, s[0]): s for s in sections}
    target = by_name.get(wanted)
    if target is None or target[5] == 0:
        # Nothing gathered: the start applies every relocation as before.
        print(f"defer_relocs.py: {path}: no {wanted} section, nothing deferred", file=sys.stderr)
        return
    begin, end = target[3], target[3] + target[5]

    symtab = by_name.get(".symtab")
    if symtab is None:
        fail(f"{path}: no symbol table")
    strtab = sections[symtab[6]]
    record = None
    for i in range(symtab[5] // 24):
        (st_name, _, _, _, st_value, st_size) = struct.unpack_from("<IBBHQQ", data, symtab[4] + i * 24)
        if st_size == 48 and name_at(strtab, st_name) == RECORD:
            record = file_offset(st_value, 48)
            break
    if record is None:
        fail(f"{path}: no {RECORD} record")
    fields = struct.unpack_from("<6Q", data, record)
    if fields[:2] != MAGIC:
        fail(f"{path}: {RECORD} does not hold the expected marker")
    if fields[3] != 0:
        return  # rewritten already

    relro = [s for s in segments if s[0] == PT_GNU_RELRO]
    if len(relro) != 1:
        fail(f"{path}: no read-only-after-relocation segment")
    relro_begin, relro_end = relro[0][3], relro[0][3] + relro[0][5]
    # The pages made writable and read-only again must all be pages that the
    # C runtime made read-only after its relocation.
    if (begin & ~(PAGE - 1)) < (relro_begin & ~(PAGE - 1)) or \
            ((end + PAGE - 1) & ~(PAGE - 1)) > (relro_end & ~(PAGE - 1)):
        fail(f"{path}: {wanted} is not inside the read-only-after-relocation pages")

    dynamic = [s for s in segments if s[0] == PT_DYNAMIC]
    if len(dynamic) != 1:
        fail(f"{path}: no dynamic segment")
    tags = {}
    at = dynamic[0][2]
    while True:
        (tag, value) = struct.unpack_from("<qQ", data, at)
        tags[tag] = (value, at + 8)
        if tag == DT_NULL:
            break
        at += 16
    if DT_RELA not in tags or DT_RELASZ not in tags or tags.get(DT_RELAENT, (24,))[0] != 24:
        fail(f"{path}: no table of dynamic relocations")
    rela = file_offset(tags[DT_RELA][0], tags[DT_RELASZ][0])
    count = tags[DT_RELASZ][0] // 24
    entries = [struct.unpack_from("<QQq", data, rela + i * 24) for i in range(count)]

    kept, deferred, last_deferred = [], [], -1
    for index, entry in enumerate(entries):
        if begin <= entry[0] < end:
            last_deferred = index
            if entry[1] & 0xFFFFFFFF != R_X86_64_RELATIVE:
                fail(f"{path}: relocation of type {entry[1] & 0xFFFFFFFF} at {entry[0]:#x} in {wanted}")
            deferred.append(entry)
        else:
            kept.append(entry)
    if not deferred:
        print(f"defer_relocs.py: {path}: no relocations in {wanted}, nothing deferred",
              file=sys.stderr)
        return
    # DT_RELACOUNT counts the leading relative relocations, which the C runtime
    # applies without looking at their type: the kept ones stay in front.
    if DT_RELACOUNT in tags:
        leading = tags[DT_RELACOUNT][0]
        if any(e[1] & 0xFFFFFFFF != R_X86_64_RELATIVE for e in entries[:leading]):
            fail(f"{path}: DT_RELACOUNT does not match the table")
        if last_deferred >= leading:
            fail(f"{path}: deferred relocations outside the leading relative ones")
        struct.pack_into("<Q", data, tags[DT_RELACOUNT][1], leading - len(deferred))
    for i, entry in enumerate(kept + deferred):
        struct.pack_into("<QQq", data, rela + i * 24, *entry)
    struct.pack_into("<Q", data, tags[DT_RELASZ][1], len(kept) * 24)
    struct.pack_into("<4Q", data, record + 16,
                     tags[DT_RELA][0] + len(kept) * 24, len(deferred), begin, end)

    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".defer_relocs.")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(temporary, os.stat(path).st_mode & 0o7777)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


if __name__ == "__main__":
    main()
