#!/usr/bin/env python3
"""Verifies the code signature of every slice of Mach-O files, thin or universal.

arm64 macOS kills code whose signature is missing or does not match the file, and no signing
tool runs here: the linkers sign arm64 outputs ad hoc as they write them, and nothing may
change a file afterwards. This reads what the kernel reads: LC_CODE_SIGNATURE, the SuperBlob
it points at, each CodeDirectory in it, and compares the hash of every page of the slice up to
the CodeDirectory's code limit with the hash stored for it. It also checks what makes a
signature unusable even when the pages match: the code limit must be where the signature
starts (everything before it signed), the slot count must cover it, the blobs must lie inside
the signature, and the executable segment recorded must be the file's __TEXT.

What it cannot check: a certificate chain (an ad-hoc signature has none; a signature with one
is reported, not trusted) and the files a bundle signature binds outside the binary
(Info.plist, resources), which a linker signature never binds.

    check-signature.py [--require-all] FILE...

Every arm64 slice must carry a valid signature; other slices must carry a valid one or none
(--require-all: every slice must carry one). Prints one line per slice; exits 1 on any fault.
"""

import hashlib
import struct
import sys

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 0x2

LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
CSSLOT_ALTERNATE_CODEDIRECTORY_LIMIT = 5
CSSLOT_SIGNATURESLOT = 0x10000
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_EXECSEG_MAIN_BINARY = 0x1

# Special slots whose data lives inside the signature itself; the others (Info.plist 1,
# resources 3, application-specific 4) name files outside the binary.
EMBEDDED_SPECIAL_SLOTS = {2: "requirements", 5: "entitlements", 7: "DER entitlements"}
EXTERNAL_SPECIAL_SLOTS = {1: "Info.plist", 3: "resources", 4: "application data"}

HASHES = {  # hashType: (name, size, function)
    1: ("SHA-1", 20, lambda b: hashlib.sha1(b).digest()),
    2: ("SHA-256", 32, lambda b: hashlib.sha256(b).digest()),
    3: ("SHA-256/20", 20, lambda b: hashlib.sha256(b).digest()[:20]),
    4: ("SHA-384", 48, lambda b: hashlib.sha384(b).digest()),
}

CPU_NAMES = {(0x01000007, None): "x86_64", (0x0100000C, 2): "arm64e", (0x0100000C, None): "arm64"}


class Fault(Exception):
    pass


def cpu_name(cputype, cpusubtype):
    sub = cpusubtype & 0x00FFFFFF
    return CPU_NAMES.get((cputype, sub)) or CPU_NAMES.get((cputype, None)) or f"cpu {cputype:#x}"


def slices(data):
    """(name, bytes) of each Mach-O slice of a thin or universal file."""
    if len(data) < 8:
        raise Fault("too short to be a Mach-O file")
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        (count,) = struct.unpack_from(">I", data, 4)
        entry = 20 if magic == FAT_MAGIC else 32
        if 8 + count * entry > len(data):
            raise Fault("universal header runs past the end of the file")
        result = []
        for i in range(count):
            at = 8 + i * entry
            if magic == FAT_MAGIC:
                cputype, cpusubtype, offset, size, _align = struct.unpack_from(">iiIII", data, at)
            else:
                cputype, cpusubtype, offset, size, _align, _ = struct.unpack_from(">iiQQII", data, at)
            if offset + size > len(data):
                raise Fault(f"slice {i} runs past the end of the file")
            result.append((cpu_name(cputype & 0xFFFFFFFF, cpusubtype), data[offset : offset + size]))
        return result
    if struct.unpack_from("<I", data, 0)[0] == MH_MAGIC_64:
        cputype, cpusubtype = struct.unpack_from("<iI", data, 4)
        return [(cpu_name(cputype & 0xFFFFFFFF, cpusubtype), data)]
    raise Fault("not a 64-bit Mach-O or universal file")


def load_commands(macho):
    """filetype, and (cmd, offset, size) of each load command of a thin 64-bit Mach-O image."""
    if len(macho) < 32 or struct.unpack_from("<I", macho, 0)[0] != MH_MAGIC_64:
        raise Fault("slice is not a 64-bit little-endian Mach-O image")
    _, _, _, filetype, ncmds, sizeofcmds, _, _ = struct.unpack_from("<IiIIIIII", macho, 0)
    if 32 + sizeofcmds > len(macho):
        raise Fault("load commands run past the end of the slice")
    commands, at = [], 32
    for _ in range(ncmds):
        if at + 8 > 32 + sizeofcmds:
            raise Fault("load commands overrun their declared size")
        cmd, cmdsize = struct.unpack_from("<II", macho, at)
        if cmdsize < 8 or at + cmdsize > 32 + sizeofcmds:
            raise Fault(f"load command {cmd:#x} at {at} has a bad size {cmdsize}")
        commands.append((cmd, at, cmdsize))
        at += cmdsize
    return filetype, commands


def segment(macho, commands, name):
    """(fileoff, filesize) of the named 64-bit segment, or None."""
    for cmd, at, _ in commands:
        if cmd == LC_SEGMENT_64:
            segname = macho[at + 8 : at + 24].rstrip(b"\0").decode("ascii", "replace")
            if segname == name:
                _vmaddr, _vmsize, fileoff, filesize = struct.unpack_from("<QQQQ", macho, at + 24)
                return fileoff, filesize
    return None


def check_code_directory(macho, blob, signature_offset, filetype, text, blobs):
    """Checks one CodeDirectory against the slice; returns a short description."""
    if len(blob) < 44:
        raise Fault("CodeDirectory too short")
    (magic, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit,
     hash_size, hash_type, _platform, page_log2, _spare2) = struct.unpack_from(">IIIIIIIIIBBBBI", blob, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise Fault(f"CodeDirectory has magic {magic:#x}")
    if length > len(blob):
        raise Fault("CodeDirectory runs past its blob")
    blob = blob[:length]
    if version >= 0x20300 and len(blob) >= 64:
        (code_limit64,) = struct.unpack_from(">Q", blob, 56)
        if code_limit64:
            code_limit = code_limit64
    if hash_type not in HASHES:
        raise Fault(f"unknown hash type {hash_type}")
    hash_name, want_size, digest = HASHES[hash_type]
    if hash_size != want_size:
        raise Fault(f"{hash_name} hashes of {hash_size} bytes")
    if code_limit != signature_offset:
        raise Fault(f"signs {code_limit} bytes, but the signature starts at {signature_offset}")
    page = 1 << page_log2 if page_log2 else code_limit
    want_slots = (code_limit + page - 1) // page if page else 0
    if n_code != want_slots:
        raise Fault(f"{n_code} page hashes for {code_limit} bytes in pages of {page}")
    if hash_offset < n_special * hash_size or hash_offset + n_code * hash_size > length:
        raise Fault("hash slots lie outside the CodeDirectory")
    end = blob.find(b"\0", ident_offset)
    if ident_offset >= length or end < 0:
        raise Fault("identifier lies outside the CodeDirectory")
    identifier = blob[ident_offset:end].decode("utf-8", "replace")

    bad_pages = []
    for k in range(n_code):
        start = k * page
        stored = blob[hash_offset + k * hash_size : hash_offset + (k + 1) * hash_size]
        if digest(macho[start : min(start + page, code_limit)]) != stored:
            bad_pages.append(k)
    if bad_pages:
        shown = ", ".join(str(k) for k in bad_pages[:8]) + (" ..." if len(bad_pages) > 8 else "")
        raise Fault(f"{len(bad_pages)} of {n_code} pages do not match their hash "
                    f"(page {shown}, bytes {bad_pages[0] * page}..): the file changed after signing")

    external = []
    for slot in range(1, n_special + 1):
        stored = blob[hash_offset - slot * hash_size : hash_offset - (slot - 1) * hash_size]
        if slot in EMBEDDED_SPECIAL_SLOTS:
            data = blobs.get(slot)
            want = digest(data) if data is not None else bytes(hash_size)
            if stored != want:
                raise Fault(f"the {EMBEDDED_SPECIAL_SLOTS[slot]} blob does not match its hash")
        elif any(stored):
            external.append(EXTERNAL_SPECIAL_SLOTS.get(slot, f"slot {slot}"))

    if version >= 0x20400 and len(blob) >= 88:
        exec_base, exec_limit, exec_flags = struct.unpack_from(">QQQ", blob, 64)
        if text is None or (exec_base, exec_limit) != text:
            raise Fault(f"executable segment {exec_base}+{exec_limit} is not __TEXT {text}")
        if bool(exec_flags & CS_EXECSEG_MAIN_BINARY) != (filetype == MH_EXECUTE):
            raise Fault(f"executable segment flags {exec_flags:#x} do not fit the file type")

    kinds = [name for bit, name in ((CS_ADHOC, "ad hoc"), (CS_LINKER_SIGNED, "linker-signed")) if flags & bit]
    text_kinds = ", ".join(kinds) if kinds else f"flags {flags:#x}"
    note = f"; binds {', '.join(external)} (not checked here)" if external else ""
    return (f"{text_kinds}, identifier {identifier!r}, {n_code} {hash_name} page hashes "
            f"of {page} bytes verified{note}"), flags


def check_slice(macho):
    """None for an unsigned slice, else a description of its verified signature."""
    filetype, commands = load_commands(macho)
    signatures = [at for cmd, at, _ in commands if cmd == LC_CODE_SIGNATURE]
    if not signatures:
        return None
    if len(signatures) > 1:
        raise Fault("more than one LC_CODE_SIGNATURE")
    dataoff, datasize = struct.unpack_from("<II", macho, signatures[0] + 8)
    if dataoff + datasize > len(macho):
        raise Fault("the signature runs past the end of the slice")
    linkedit = segment(macho, commands, "__LINKEDIT")
    if linkedit is None or not (linkedit[0] <= dataoff and dataoff + datasize <= sum(linkedit)):
        raise Fault("the signature lies outside __LINKEDIT")
    text = segment(macho, commands, "__TEXT")

    sig = macho[dataoff : dataoff + datasize]
    if len(sig) < 12:
        raise Fault("signature too short")
    magic, length, count = struct.unpack_from(">III", sig, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Fault(f"signature has magic {magic:#x}, not an embedded signature")
    if length > datasize or 12 + count * 8 > length:
        raise Fault("signature index runs past the signature")
    blobs = {}
    for i in range(count):
        slot_type, offset = struct.unpack_from(">II", sig, 12 + i * 8)
        if offset + 8 > length:
            raise Fault(f"blob {slot_type:#x} lies outside the signature")
        (blob_length,) = struct.unpack_from(">I", sig, offset + 4)
        if blob_length < 8 or offset + blob_length > length:
            raise Fault(f"blob {slot_type:#x} runs past the signature")
        blobs[slot_type] = sig[offset : offset + blob_length]

    directories = [CSSLOT_CODEDIRECTORY] + [
        CSSLOT_ALTERNATE_CODEDIRECTORIES + i for i in range(CSSLOT_ALTERNATE_CODEDIRECTORY_LIMIT)]
    found = [slot for slot in directories if slot in blobs]
    if CSSLOT_CODEDIRECTORY not in found:
        raise Fault("no CodeDirectory in the signature")
    described = []
    flags = 0
    for slot in found:
        text_of, flags_of = check_code_directory(macho, blobs[slot], dataoff, filetype, text, blobs)
        described.append(text_of)
        flags |= flags_of
    cms = blobs.get(CSSLOT_SIGNATURESLOT)
    if cms is not None and len(cms) > 8:
        described.append("carries a certificate signature (its chain is not checked here)")
    elif not flags & CS_ADHOC:
        raise Fault("neither ad hoc nor signed with a certificate")
    return "; ".join(described)


def main(argv):
    require_all = "--require-all" in argv
    files = [a for a in argv if a != "--require-all"]
    if not files or any(f.startswith("-") for f in files):
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    faults = 0
    for path in files:
        try:
            with open(path, "rb") as f:
                data = f.read()
            parts = slices(data)
        except (OSError, Fault) as e:
            print(f"{path}: {e}", file=sys.stderr)
            faults += 1
            continue
        for arch, macho in parts:
            try:
                described = check_slice(macho)
                if described is None and (require_all or arch.startswith("arm64")):
                    raise Fault("not signed (arm64 macOS refuses to run it)")
                print(f"{path} ({arch}): {described or 'not signed'}")
            except (Fault, struct.error) as e:
                print(f"{path} ({arch}): {e}", file=sys.stderr)
                faults += 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
