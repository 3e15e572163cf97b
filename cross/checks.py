#!/usr/bin/env python3
"""Checks of the real-kernel build's outputs. Each prints what it checked and
exits non-zero with the reasons when something is wrong.

  checks.py messages BIN
      the compiled message table holds exactly the driver's three messages.
  checks.py image IMAGE MESSAGES_BIN
      the image is a kernel-mode driver the platform will load: native
      subsystem, DriverEntry as entry point, imports only from the kernel,
      the HAL and the USB driver library, relocatable, a valid checksum,
      nothing that needs a C runtime (static constructors, thread-local
      data, unresolved weak references), and the message table as a resource.
  checks.py package DIR
      the driver package: the image's version resource carries the
      project's version (package/version.txt) as file and product version
      with the file description, the INF's DriverVer is the same version,
      and the INF holds to the platform's rules (package/inf_rules.py).
  checks.py catalog DIR CAFILE
      the package's catalog, read with openssl asn1parse, not with the
      library that wrote it: what the platform requires of its structure
      (signed data of a catalog-list trust list, SHA-256 members, each
      member's attributes, the catalog's systems and hardware IDs, a SHA-256
      signer); its signature verified by osslsigncode with the test
      certificate; the image verified against it by osslsigncode and the
      INF's hash (openssl dgst) found among its members.
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import inf_rules  # noqa: E402
import package  # noqa: E402

CROSS = "x86_64-w64-mingw32-"
ALLOWED_IMPORTS = {"ntoskrnl.exe", "hal.dll", "usbd.sys"}
# The driver's messages: identifier -> text. Each logs its insertion string as
# the whole line (%1 is the device name the event log puts first).
MESSAGES = {0x60070001: "%2\r\n", 0xA0070002: "%2\r\n", 0xE0070003: "%2\r\n"}
RT_MESSAGETABLE = 11
RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_DLL = 0x2000
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040


class Report:
    def __init__(self, what):
        self.what = what
        self.failures = []

    def check(self, ok, passed, failed):
        if ok:
            print(f"  ok: {passed}")
        else:
            print(f"  FAILED: {failed}")
            self.failures.append(failed)

    def finish(self):
        if self.failures:
            print(f"{self.what}: {len(self.failures)} check(s) failed")
            sys.exit(1)
        print(f"{self.what}: all checks passed")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


# ---------------------------------------------------------------- message table
def parse_message_table(data):
    """MESSAGE_RESOURCE_DATA: blocks of (low id, high id, offset to entries),
    each entry (length, flags, text); flags 1 means UTF-16 text."""
    (count,) = struct.unpack_from("<I", data, 0)
    messages = {}
    for block in range(count):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * block)
        for ident in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, offset)
            raw = data[offset + 4:offset + length]
            text = raw.decode("utf-16-le") if flags & 1 else raw.decode("latin-1")
            messages[ident] = text.rstrip("\0")
            offset += length
    return messages


def check_messages(report, data):
    found = parse_message_table(data)
    shown = ", ".join(f"0x{i:08X} {t!r}" for i, t in sorted(found.items()))
    report.check(found == MESSAGES, f"message table: {shown}",
                 f"message table is {shown}, expected "
                 + ", ".join(f"0x{i:08X} {t!r}" for i, t in sorted(MESSAGES.items())))


# ---------------------------------------------------------------- PE image
class Pe:
    def __init__(self, path):
        self.data = open(path, "rb").read()
        (self.pe,) = struct.unpack_from("<I", self.data, 0x3C)
        assert self.data[self.pe:self.pe + 4] == b"PE\0\0", "not a PE image"
        self.machine, self.section_count = struct.unpack_from("<HH", self.data, self.pe + 4)
        (optional_size,) = struct.unpack_from("<H", self.data, self.pe + 20)
        (self.characteristics,) = struct.unpack_from("<H", self.data, self.pe + 22)
        self.optional = self.pe + 24
        (self.dll_characteristics,) = struct.unpack_from("<H", self.data, self.optional + 70)
        self.checksum_offset = self.optional + 64
        (self.checksum,) = struct.unpack_from("<I", self.data, self.checksum_offset)
        self.directories = self.optional + 112
        table = self.optional + optional_size
        self.sections = []
        for i in range(self.section_count):
            name, vsize, vaddr, rsize, roff = struct.unpack_from("<8sIIII", self.data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rsize), roff))

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def file_offset(self, rva):
        for _, vaddr, size, roff in self.sections:
            if vaddr <= rva < vaddr + size:
                return roff + rva - vaddr
        raise ValueError(f"RVA 0x{rva:x} outside every section")

    def computed_checksum(self):
        """The platform's image checksum: 16-bit one's-complement-style sum of
        the file with the checksum field taken as zero, plus the file size."""
        data = bytearray(self.data)
        data[self.checksum_offset:self.checksum_offset + 4] = b"\0\0\0\0"
        if len(data) % 2:
            data += b"\0"
        total = 0
        for (word,) in struct.iter_unpack("<H", data):
            total += word
            total = (total & 0xFFFF) + (total >> 16)
        return ((total & 0xFFFF) + (total >> 16)) + len(self.data)

    def resource(self, type_id):
        """(offset, size) of the first resource of the given type, or None."""
        rva, size = self.directory(2)
        if size == 0:
            return None
        base = self.file_offset(rva)

        def entries(table):
            named, ids = struct.unpack_from("<HH", self.data, base + table + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, base + table + 16 + 8 * i)

        for ident, value in entries(0):
            if ident == type_id and value & 0x80000000:
                level = value & 0x7FFFFFFF
                while True:
                    _, value = next(entries(level))
                    if not value & 0x80000000:
                        break
                    level = value & 0x7FFFFFFF
                data_rva, data_size = struct.unpack_from("<II", self.data, base + value)
                return self.file_offset(data_rva), data_size
        return None


def check_image(report, path, messages_bin):
    dump = run(CROSS + "objdump", "-p", path)
    symbols = run(CROSS + "nm", path)
    pe = Pe(path)

    imports = [name.strip() for name in re.findall(r"^\s*DLL Name: (.+)$", dump, re.M)]
    unexpected = [name for name in imports if name.lower() not in ALLOWED_IMPORTS]
    report.check(imports and not unexpected, f"imports only from {', '.join(imports)}",
                 f"imports from {', '.join(unexpected) or 'nothing'}; allowed: {', '.join(sorted(ALLOWED_IMPORTS))}")

    subsystem = re.search(r"^Subsystem\s+([0-9a-fA-F]+)", dump, re.M)
    report.check(subsystem and int(subsystem.group(1), 16) == 1, "subsystem native (1)",
                 f"subsystem {subsystem.group(1) if subsystem else 'missing'}, expected native (1)")

    entry = int(re.search(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)", dump, re.M).group(1), 16)
    base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", dump, re.M).group(1), 16)
    driver_entry = re.search(r"^([0-9a-fA-F]+) T DriverEntry$", symbols, re.M)
    report.check(driver_entry and int(driver_entry.group(1), 16) == base + entry,
                 "entry point is DriverEntry",
                 f"entry point 0x{base + entry:x} is not DriverEntry "
                 f"({'0x' + driver_entry.group(1) if driver_entry else 'not defined'})")

    report.check(not pe.characteristics & IMAGE_FILE_DLL, "an image, not a DLL",
                 "image has the DLL flag")
    relocations = pe.directory(5)[1]
    report.check(relocations > 0 and not pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED
                 and pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
                 f"relocatable ({relocations} bytes of base relocations, dynamic base)",
                 "image cannot be loaded at another address (no base relocations or no dynamic base)")
    computed = pe.computed_checksum()
    report.check(pe.checksum == computed, f"checksum 0x{pe.checksum:08x}",
                 f"checksum 0x{pe.checksum:08x}, the image's content gives 0x{computed:08x}")

    # Nothing runs static constructors or thread-local initialisers in a driver.
    ctor = re.search(r"^([0-9a-fA-F]+) T __CTOR_LIST__$", symbols, re.M)
    dtor = re.search(r"^([0-9a-fA-F]+) T __DTOR_LIST__$", symbols, re.M)
    ctor_bytes = int(dtor.group(1), 16) - int(ctor.group(1), 16) if ctor and dtor else 0
    report.check(ctor_bytes <= 16, "no static constructors",
                 f"static constructors in the image ({(ctor_bytes - 16) // 8}); nothing runs them in the kernel")
    report.check(pe.directory(9)[1] == 0 and not any(s[0] == ".tls" for s in pe.sections),
                 "no thread-local data", "thread-local data in the image")
    weak = set(re.findall(r"^\s*\S+ A \.weak\.([^.]+)\.", symbols, re.M))
    defined = set(re.findall(r"^[0-9a-fA-F]+ [TDBR] (\S+)$", symbols, re.M))
    unresolved = sorted(weak - defined)
    report.check(not unresolved, "every weak reference resolved",
                 f"weak references left at address 0: {', '.join(unresolved)}")

    found = pe.resource(RT_MESSAGETABLE)
    expected = open(messages_bin, "rb").read()
    carried = found and pe.data[found[0]:found[0] + found[1]] == expected
    report.check(carried, "message table carried as a resource",
                 "image has no message-table resource matching the compiled table")
    if carried:
        check_messages(report, pe.data[found[0]:found[0] + found[1]])


# ---------------------------------------------------------------- version resource
def parse_version_block(data, offset=0):
    """One VS_VERSIONINFO-style block: (key, value bytes or text, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    position = (key_end + 2 + 3) & ~3
    if kind == 1:  # text: value_length counts characters
        raw = data[position:position + 2 * value_length]
        value = raw.decode("utf-16-le").rstrip("\0")
        position += 2 * value_length
    else:
        value = data[position:position + value_length]
        position += value_length
    children = []
    position = (position + 3) & ~3
    while position < end:
        child, child_end = parse_version_block(data, position)
        children.append(child)
        position = (child_end + 3) & ~3
    return (key, value, children), end


def version_resource(data):
    """(file version, product version, {string name: text}) from VS_VERSIONINFO."""
    (key, fixed, children), _ = parse_version_block(data)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if key != "VS_VERSION_INFO" or signature != VS_FIXEDFILEINFO_SIGNATURE:
        return None

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({entry[0]: entry[1] for entry in entries})
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


def check_package(report, directory):
    version, date = package.read_version()
    image = Pe(os.path.join(directory, package.IMAGE))
    found = image.resource(RT_VERSION)
    parsed = found and version_resource(image.data[found[0]:found[0] + found[1]])
    report.check(parsed, "version resource present", "image has no version resource")
    if parsed:
        file_version, product_version, strings = parsed
        report.check(file_version == version and product_version == version
                     and strings.get("FileVersion") == version and strings.get("ProductVersion") == version,
                     f"file and product version {version}",
                     f"version resource says file {file_version} ({strings.get('FileVersion')}), product "
                     f"{product_version} ({strings.get('ProductVersion')}); the project's version is {version}")
        report.check(strings.get("FileDescription") == package.FILE_DESCRIPTION,
                     f"file description {strings.get('FileDescription')!r}",
                     f"file description {strings.get('FileDescription')!r}, expected {package.FILE_DESCRIPTION!r}")
    inf = open(os.path.join(directory, "zorvport.inf"), encoding="ascii").read()
    driver_ver = re.search(r"^DriverVer\s*=\s*(\S+)\s*$", inf, re.M)
    report.check(driver_ver and driver_ver.group(1) == f"{date},{version}",
                 f"INF DriverVer {date},{version}",
                 f"INF DriverVer {driver_ver.group(1) if driver_ver else 'missing'}, expected {date},{version}")
    image_version = parsed[0] if parsed else version
    for name, demand, problems in inf_rules.check(inf, image_version):
        report.check(not problems, f"INF rule {name}: {demand}", f"INF rule {name}: " + "; ".join(problems))

# ---------------------------------------------------------------- catalog
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_CTL = "1.3.6.1.4.1.311.10.1"
OID_CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
OID_CATALOG_LIST_MEMBER2 = "1.3.6.1.4.1.311.12.1.3"
OID_CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
OID_CAT_MEMBERINFO2 = "1.3.6.1.4.1.311.12.2.3"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
OID_SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
# The names openssl asn1parse prints for the identifiers above that it knows.
OPENSSL_OID_NAMES = {"pkcs7-signedData": OID_SIGNED_DATA, "sha256": OID_SHA256, "contentType": OID_CONTENT_TYPE}
CATALOG_OS = "_v100_X64"
MEMBER_OS = "2:10.0"


class Asn1:
    """One element as openssl asn1parse shows it, with its content bytes."""

    def __init__(self, data, offset, header, length, kind, value):
        self.content = data[offset + header:offset + header + length]
        self.kind, self.value, self.children = kind, value, []

    def oid(self):
        return OPENSSL_OID_NAMES.get(self.value, self.value) if self.kind == "OBJECT" else None

    def child(self, index, kind=None):
        if index >= len(self.children) or (kind and self.children[index].kind != kind):
            raise LookupError(f"no {kind or 'element'} at position {index} of a {self.kind}")
        return self.children[index]


def asn1parse(data):
    """The DER element in DATA as a tree of Asn1, from openssl asn1parse."""
    dump = subprocess.run(["openssl", "asn1parse", "-inform", "DER"], input=data, capture_output=True,
                          check=True).stdout.decode("latin-1")
    stack, root = [], None
    for line in dump.splitlines():
        match = re.match(r"\s*(\d+):d=(\d+)\s+hl=(\d+)\s+l=\s*(\d+)\s+(?:cons|prim):\s*(.*)$", line)
        if not match:
            continue
        offset, depth, header, length = (int(match.group(i)) for i in range(1, 5))
        kind, _, value = match.group(5).partition(":")
        node = Asn1(data, offset, header, length, re.sub(r"\s*\[HEX DUMP\]\s*$", "", kind.strip()), value.strip())
        del stack[depth:]
        if stack:
            stack[-1].children.append(node)
        else:
            root = node
        stack.append(node)
    return root


def name_value(node):
    """A CAT_NAMEVALUE: (name, text)."""
    name, _, value = node.children
    return name.content.decode("utf-16-be"), value.content.decode("utf-16-le").rstrip("\0")


def read_member(node):
    """A catalog member: its tag, {name: text}, member-info present, (data type, algorithm, digest) or None."""
    tag, attributes = node.child(0, "OCTET STRING"), node.child(1, "SET")
    names, info, indirect = {}, False, None
    for attribute in attributes.children:
        kind, values = attribute.child(0, "OBJECT").oid(), attribute.child(1, "SET")
        if kind == OID_CAT_NAMEVALUE:
            names.update(name_value(v) for v in values.children)
        elif kind == OID_CAT_MEMBERINFO2:
            info = True
        elif kind == OID_SPC_INDIRECT_DATA:
            data, digest = values.child(0).children
            indirect = (data.child(0, "OBJECT").oid(), digest.child(0).child(0, "OBJECT").oid(),
                        digest.child(1, "OCTET STRING").content)
    return tag.content, names, info, indirect


def read_catalog(data):
    """What the checks read from a catalog: a dict, or a LookupError/ValueError when its shape is wrong."""
    root = asn1parse(data)
    signed = root.child(1).child(0, "SEQUENCE")
    content_info = signed.child(2, "SEQUENCE")
    found = {"content_type": root.child(0, "OBJECT").oid(), "signed_content_type": content_info.child(0).oid(),
             "digest_algorithms": [a.child(0).oid() for a in signed.child(1, "SET").children]}
    fields = [c for c in content_info.child(1).child(0, "SEQUENCE").children if c.kind != "INTEGER"]
    usage, _, _, algorithm, subjects = fields[:5]
    found["usage"] = [o.oid() for o in usage.children]
    found["member_algorithm"] = algorithm.child(0, "OBJECT").oid()
    found["members"] = [read_member(m) for m in subjects.children]
    found["attributes"] = {}
    extensions = fields[5] if len(fields) > 5 and fields[5].kind == "cont [ 0 ]" else None
    for extension in extensions.child(0).children if extensions else []:
        if extension.child(0, "OBJECT").oid() == OID_CAT_NAMEVALUE:
            found["attributes"].update([name_value(asn1parse(extension.children[-1].content))])
    signers = signed.children[-1]
    found["signers"] = []
    for signer in signers.children:
        signed_attributes = next((c for c in signer.children if c.kind == "cont [ 0 ]"), None)
        content_types = [a.child(1).child(0).oid() for a in (signed_attributes.children if signed_attributes else [])
                         if a.child(0).oid() == OID_CONTENT_TYPE]
        found["signers"].append((signer.child(2, "SEQUENCE").child(0).oid(), content_types))
    return found


def osslsigncode_verify(cafile, path, catalog=None):
    args = ["osslsigncode", "verify", "-CAfile", cafile] + (["-catalog", catalog] if catalog else []) + ["-in", path]
    result = subprocess.run(args, capture_output=True, text=True)
    # osslsigncode's verdict is its output's last line; OpenSSL's errors follow on stderr.
    lines = result.stdout.strip().splitlines() or result.stderr.strip().splitlines()
    return result.returncode == 0, lines[-1:] or ["no output"]


def catalog_requirements(directory, cafile, catalog_path=None):
    """[(requirement, holds, detail)] for the catalog of the package in DIRECTORY."""
    catalog_path = catalog_path or os.path.join(directory, package.CATALOG)
    inf_path = os.path.join(directory, "zorvport.inf")
    image_path = os.path.join(directory, package.IMAGE)
    results = []

    def require(name, holds, detail):
        results.append((name, bool(holds), detail))

    try:
        found = read_catalog(open(catalog_path, "rb").read())
    except (LookupError, ValueError, subprocess.CalledProcessError) as error:
        return [("structure", False, f"not a catalog's structure: {error}")]
    require("content-type", found["content_type"] == OID_SIGNED_DATA and found["signed_content_type"] == OID_CTL,
            f"signed data ({found['content_type']}) of a certificate trust list ({found['signed_content_type']})")
    require("usage", found["usage"] == [OID_CATALOG_LIST], f"usage {', '.join(found['usage'])} (the catalog list)")
    require("member-algorithm", found["member_algorithm"] == OID_CATALOG_LIST_MEMBER2
            and all(m[3] and m[3][1] == OID_SHA256 and m[3][2] == m[0] for m in found["members"]),
            f"members of {found['member_algorithm']}, each listed by its SHA-256 hash")
    names = sorted(m[1].get("File", "?") for m in found["members"])
    shipped = sorted(n for n in os.listdir(directory) if n.lower() in ("zorvport.inf", package.IMAGE))
    require("one-member-per-file", names == shipped, f"members {', '.join(names) or 'none'} for {', '.join(shipped)}")
    lacking = []
    for tag, attributes, info, indirect in found["members"]:
        name = attributes.get("File")
        kind = OID_SPC_PE_IMAGE_DATA if (name or "").endswith(".sys") else OID_SPC_CAB_DATA
        wanted = [("File", name), ("OSAttr " + MEMBER_OS, attributes.get("OSAttr") == MEMBER_OS),
                  ("member info", info), ("indirect data of " + kind, indirect and indirect[0] == kind)]
        missing = [what for what, there in wanted if not there]
        if missing:
            lacking.append(f"{name or 'member ' + tag.hex()[:16]} lacks {', '.join(missing)}")
    require("member-attributes", found["members"] and not lacking,
            "; ".join(lacking) or "every member with File, OSAttr, member info and indirect data")
    attributes = found["attributes"]
    ids = [i.lower() for i in inf_rules.hardware_ids(inf_rules.Inf(open(inf_path, encoding="ascii").read()))]
    listed = [attributes[k] for k in sorted(k for k in attributes if k.startswith("HWID"))]
    require("catalog-attributes", attributes.get("OS") == CATALOG_OS and listed == ids,
            f"OS {attributes.get('OS')}, hardware IDs {', '.join(listed) or 'none'} (the INF's: {', '.join(ids)})")
    require("signer", len(found["signers"]) == 1 and found["signers"][0] == (OID_SHA256, [OID_CTL])
            and found["digest_algorithms"] == [OID_SHA256],
            f"signers (digest, signed content type): {found['signers']}")
    ok, last = osslsigncode_verify(cafile, catalog_path)
    require("signature", ok, f"osslsigncode verify of the catalog: {last[0]}")
    ok, last = osslsigncode_verify(cafile, image_path, catalog_path)
    require("image-in-catalog", ok, f"osslsigncode verify -catalog of {package.IMAGE}: {last[0]}")
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-r", inf_path], capture_output=True, text=True,
                            check=True).stdout.split()[0]
    listed = [m[0].hex() for m in found["members"] if m[1].get("File") == "zorvport.inf"]
    require("inf-in-catalog", listed == [digest], f"zorvport.inf's SHA-256 {digest[:16]}... "
            + ("listed" if listed == [digest] else f"not listed (the catalog has {[d[:16] for d in listed]})"))
    return results


def check_catalog(report, directory, cafile):
    for name, holds, detail in catalog_requirements(directory, cafile):
        report.check(holds, f"catalog {name}: {detail}", f"catalog {name}: {detail}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "messages":
        report = Report(sys.argv[2])
        check_messages(report, open(sys.argv[2], "rb").read())
    elif len(sys.argv) == 4 and sys.argv[1] == "image":
        report = Report(sys.argv[2])
        check_image(report, sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "package":
        report = Report(sys.argv[2])
        check_package(report, sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "catalog":
        report = Report(os.path.join(sys.argv[2], package.CATALOG))
        check_catalog(report, sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
    report.finish()


if __name__ == "__main__":
    main()
