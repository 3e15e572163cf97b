#!/usr/bin/python3
"""The rules the platform's INF verifier holds a driver package of this kind
to: a ports-class function driver for x64, installed from the driver store.

  inf_rules.py INF VERSION     checks the INF, VERSION the image's version (a.b.c.d)

Each rule is a row of RULES: a name, what it demands, and a function of the
parsed INF that returns what breaks it (nothing when it holds).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package  # noqa: E402

# The platform's limits (setupapi.h): a field of at most 4096 characters with
# its terminator, a section name of at most 255.
MAX_INF_STRING_LENGTH = 4096
MAX_INF_SECTION_NAME_LENGTH = 255
MINIMUM_BUILD = 16299
DIRID_DRIVER_STORE = "13"
# AddService flag: the service is the device's function driver.
SPSVCINST_ASSOCSERVICE = 0x2
# Install-section directives whose values name other sections.
SECTION_DIRECTIVES = ("copyfiles", "addreg", "delreg", "renfiles", "delfiles", "bitreg", "addproperty",
                      "delproperty", "include", "needs", "registersdlls", "unregisterdlls")


class Inf:
    """An INF as the setup API reads it: sections of lines, each line a key
    (or none) and its comma-separated fields, names compared without case."""

    def __init__(self, text):
        self.sections = {}  # lower-case name -> (name as written, [(key or None, [fields], raw)])
        current = None
        for raw in text.splitlines():
            line = strip_comment(raw).strip()
            if not line:
                continue
            header = re.fullmatch(r"\[(.*)\]", line)
            if header:
                name = header.group(1).strip()
                current = self.sections.setdefault(name.lower(), (name, []))[1]
                continue
            if current is None:
                continue
            key, fields = split_line(line)
            current.append((key, fields, line))
        self.strings = {k.lower(): unquote(f[0]) if f else "" for k, f, _ in self.lines("Strings") if k}

    def has(self, section):
        return section.lower() in self.sections

    def lines(self, section):
        return self.sections.get(section.lower(), (section, []))[1]

    def value(self, section, key):
        """The first field of KEY in SECTION, its string tokens resolved, or None."""
        for k, fields, _ in self.lines(section):
            if k is not None and k.lower() == key.lower():
                return self.resolve(fields[0]) if fields else ""
        return None

    def values(self, section, key):
        return [fields for k, fields, _ in self.lines(section) if k is not None and k.lower() == key.lower()]

    def resolve(self, field):
        """A field with its %token%s replaced from [Strings] (%% is a percent
        sign; a number is a directory ID and stays)."""
        def token(match):
            name = match.group(1)
            if name == "":
                return "%"
            if name.isdigit():
                return match.group(0)
            return self.strings.get(name.lower(), match.group(0))
        return unquote(re.sub(r"%([^%]*)%", token, field))

    def tokens(self):
        """Every %token% used outside [Strings]: (section, token)."""
        for lower, (name, lines) in self.sections.items():
            if lower == "strings":
                continue
            for _, _, raw in lines:
                for match in re.finditer(r"%([^%]*)%", raw):
                    if match.group(1) and not match.group(1).isdigit():
                        yield name, match.group(1)


def strip_comment(line):
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            return line[:i]
    return line


def split_line(line):
    key = None
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "=" and not quoted:
            key, line = line[:i].strip(), line[i + 1:]
            break
    fields, field, quoted = [], "", False
    for c in line:
        if c == '"':
            quoted = not quoted
            field += c
        elif c == "," and not quoted:
            fields.append(field.strip())
            field = ""
        else:
            field += c
    fields.append(field.strip())
    return key, fields


def unquote(field):
    return field[1:-1] if len(field) >= 2 and field[0] == field[-1] == '"' else field


# ---------------------------------------------------------------- what the INF installs
def models_sections(inf):
    """(manufacturer line's models section, decorations) for each [Manufacturer] line."""
    for _, fields, _ in inf.lines("Manufacturer"):
        if fields and fields[0]:
            yield fields[0], [d for d in fields[1:] if d]


def install_sections(inf):
    """The install sections the models name, as the platform picks them on x64:
    the .NTamd64 form, else the .NT form, else the name itself."""
    found = []
    for base, decorations in models_sections(inf):
        for decoration in decorations:
            for key, fields, _ in inf.lines(f"{base}.{decoration}"):
                if key is not None and fields:
                    name = next((n for n in (fields[0] + ".NTamd64", fields[0] + ".NT", fields[0]) if inf.has(n)),
                                fields[0])
                    if name not in found:
                        found.append(name)
    return found


def hardware_ids(inf):
    """The hardware and compatible IDs the models install on, in INF order."""
    ids = []
    for base, decorations in models_sections(inf):
        for decoration in decorations:
            for key, fields, _ in inf.lines(f"{base}.{decoration}"):
                if key is not None:
                    ids += [f for f in fields[1:] if f and f not in ids]
    return ids


def service_sections(inf):
    """(service-install section, event-log section or None) of every AddService."""
    for section in install_sections(inf):
        for fields in inf.values(section + ".Services", "AddService"):
            yield (fields[2] if len(fields) > 2 else None), (fields[3] if len(fields) > 3 and fields[3] else None)


def copied_files(inf):
    files = []
    for section in install_sections(inf):
        for fields in inf.values(section, "CopyFiles"):
            for name in fields:
                if name.startswith("@"):
                    files.append(name[1:])
                else:
                    files += [f[0] for k, f, _ in inf.lines(name) if k is None and f and f[0]]
    return files


def addreg_sections(inf):
    sections = []
    for section in install_sections(inf):
        for suffix in ("", ".HW"):
            sections += [f for fields in inf.values(section + suffix, "AddReg") for f in fields if f]
    for _, event_log in service_sections(inf):
        if event_log:
            sections += [f for fields in inf.values(event_log, "AddReg") for f in fields if f]
    return sections


# ---------------------------------------------------------------- the rules
def signature(inf, _):
    value = inf.value("Version", "Signature")
    return [] if value is not None and value.lower() == "$windows nt$" else \
        [f"[Version] Signature is {value!r}, not \"$Windows NT$\""]


def ports_class(inf, _):
    problems = []
    if (inf.value("Version", "Class") or "").lower() != "ports":
        problems.append(f"[Version] Class is {inf.value('Version', 'Class')!r}, not Ports")
    if (inf.value("Version", "ClassGuid") or "").lower() != package.PORTS_CLASS_GUID:
        problems.append(f"[Version] ClassGuid is {inf.value('Version', 'ClassGuid')!r}, "
                        f"not the ports class {package.PORTS_CLASS_GUID}")
    return problems


def provider(inf, _):
    value = inf.value("Version", "Provider")
    if not value or "%" in value:
        return [f"[Version] Provider is {value!r}: missing, empty or an undefined string"]
    return []


def driver_ver(inf, version):
    found = inf.values("Version", "DriverVer")
    value = ",".join(inf.resolve(f) for f in found[0]) if found else None
    match = re.fullmatch(r"(\d\d)/(\d\d)/(\d{4}),(\d+\.\d+\.\d+\.\d+)", value or "")
    if not match:
        return [f"[Version] DriverVer is {value!r}, not mm/dd/yyyy,a.b.c.d"]
    month, day = int(match.group(1)), int(match.group(2))
    problems = [] if 1 <= month <= 12 and 1 <= day <= 31 else [f"DriverVer's date {match.group(0)} is no date"]
    if match.group(4) != version:
        problems.append(f"DriverVer's version {match.group(4)} is not the image's {version}")
    return problems


def catalog_file(inf, _):
    value = inf.value("Version", "CatalogFile.NTamd64") or inf.value("Version", "CatalogFile")
    if not value or not value.lower().endswith(".cat") or re.search(r"[\\/:]", value):
        return [f"[Version] CatalogFile is {value!r}: a package needs a catalog, named without a path"]
    return []


def pnp_lockdown(inf, _):
    value = inf.value("Version", "PnpLockdown")
    return [] if value == "1" else [f"[Version] PnpLockdown is {value!r}, not 1"]


def models_decorated(inf, _):
    problems = []
    lines = list(models_sections(inf))
    if not lines:
        return ["[Manufacturer] lists no models"]
    for base, decorations in lines:
        if not decorations:
            problems.append(f"[Manufacturer] {base}: no target decoration (NTamd64 with a build number)")
        for decoration in decorations:
            parts = decoration.split(".")
            build = parts[5] if len(parts) > 5 else ""
            if parts[0].lower() != "ntamd64":
                problems.append(f"[Manufacturer] {base}.{decoration}: not for NTamd64")
            elif not build.isdigit() or int(build) < MINIMUM_BUILD:
                problems.append(f"[Manufacturer] {base}.{decoration}: no build number of at least {MINIMUM_BUILD} "
                                "(NTamd64.10.0...BUILD)")
    return problems


def sections_exist(inf, _):
    wanted = []  # (referenced section, where)
    for base, decorations in models_sections(inf):
        wanted += [(f"{base}.{d}", "[Manufacturer]") for d in decorations]
    for base, decorations in models_sections(inf):
        for decoration in decorations:
            for key, fields, _ in inf.lines(f"{base}.{decoration}"):
                if key is not None and fields:
                    wanted.append((next((n for n in (fields[0] + ".NTamd64", fields[0] + ".NT", fields[0])
                                         if inf.has(n)), fields[0]), f"[{base}.{decoration}]"))
    for section in install_sections(inf):
        for suffix in ("", ".HW", ".Services"):
            for key, fields, _ in inf.lines(section + suffix):
                if key is not None and key.lower() in SECTION_DIRECTIVES:
                    wanted += [(f, f"[{section}{suffix}] {key}") for f in fields if f and not f.startswith("@")]
    for service, event_log in service_sections(inf):
        wanted += [(s, "AddService") for s in (service, event_log) if s]
        if event_log:
            wanted += [(f, f"[{event_log}] AddReg") for fields in inf.values(event_log, "AddReg") for f in fields if f]
    return [f"{where} names [{name}], which the INF does not have" for name, where in wanted if not inf.has(name)]


def strings_defined(inf, _):
    return [f"[{section}] uses %{token}%, which [Strings] does not define"
            for section, token in inf.tokens() if token.lower() not in inf.strings]


def source_disks(inf, _):
    disks = {k for k, _, _ in inf.lines("SourceDisksNames") if k}
    files = {k.lower(): f for k, f, _ in inf.lines("SourceDisksFiles") if k}
    problems = []
    for name in copied_files(inf):
        entry = files.get(name.lower())
        if entry is None:
            problems.append(f"{name} is copied but not in [SourceDisksFiles]")
        elif not entry or entry[0] not in disks:
            problems.append(f"{name}'s disk {entry[0] if entry else None!r} is not in [SourceDisksNames]")
    return problems


def driver_store(inf, _):
    entries = [(k, f[0] if f else "") for k, f, _ in inf.lines("DestinationDirs") if k]
    if not entries:
        return ["[DestinationDirs] is missing: the files' destination must be the driver store (13)"]
    return [f"[DestinationDirs] {k} = {v}, not the driver store ({DIRID_DRIVER_STORE})"
            for k, v in entries if v != DIRID_DRIVER_STORE]


def service_binary(inf, _):
    services = [s for s, _ in service_sections(inf)]
    if not services:
        return ["the install sections add no service"]
    problems = []
    copied = {f.lower() for f in copied_files(inf)}
    for section in install_sections(inf):
        flags = [f[1] for f in inf.values(section + ".Services", "AddService") if len(f) > 1]
        if not any(re.fullmatch(r"0x[0-9a-fA-F]+|\d+", f) and int(f, 0) & SPSVCINST_ASSOCSERVICE for f in flags):
            problems.append(f"[{section}.Services] adds no service as the function driver (flag 0x2)")
    for service in services:
        binary = inf.value(service, "ServiceBinary") or ""
        match = re.fullmatch(r"%13%\\([^\\]+)", binary)
        if not match:
            problems.append(f"[{service}] ServiceBinary is {binary!r}, not %13%\\IMAGE in the driver store")
        elif match.group(1).lower() not in copied:
            problems.append(f"[{service}] ServiceBinary {binary} is not a file the package copies")
    return problems


def no_port_name(inf, _):
    problems = []
    for section in addreg_sections(inf):
        for key, fields, raw in inf.lines(section):
            if key is None and len(fields) > 2 and inf.resolve(fields[2]).lower() == "portname":
                problems.append(f"[{section}] writes PortName ({raw}): the ports class installer assigns it")
    return problems


def lengths(inf, _):
    problems = [f"section name of {len(name)} characters (at most {MAX_INF_SECTION_NAME_LENGTH}): {name[:40]}..."
                for name, _ in inf.sections.values() if len(name) > MAX_INF_SECTION_NAME_LENGTH]
    for name, lines in inf.sections.values():
        for _, fields, raw in lines:
            for field in fields:
                if len(inf.resolve(field)) >= MAX_INF_STRING_LENGTH:
                    problems.append(f"[{name}] a field of {len(inf.resolve(field))} characters "
                                    f"(at most {MAX_INF_STRING_LENGTH - 1}): {raw[:40]}...")
    return problems


RULES = [
    ("signature", "[Version] Signature is $Windows NT$", signature),
    ("ports-class", "Class=Ports with the ports class GUID", ports_class),
    ("provider", "a Provider", provider),
    ("driver-ver", "DriverVer: a date and the image's version", driver_ver),
    ("catalog-file", "CatalogFile names the package's catalog", catalog_file),
    ("pnp-lockdown", "PnpLockdown=1", pnp_lockdown),
    ("models-decorated", f"[Manufacturer] models for NTamd64 from build {MINIMUM_BUILD}", models_decorated),
    ("sections-exist", "every section named exists", sections_exist),
    ("strings-defined", "every %string% is defined in [Strings]", strings_defined),
    ("source-disks", "every copied file has its source disk", source_disks),
    ("driver-store", "DestinationDirs: the driver store (13)", driver_store),
    ("service-binary", "the function driver's ServiceBinary in the driver store", service_binary),
    ("no-port-name", "no PortName written", no_port_name),
    ("lengths", "section names and fields within the platform's limits", lengths),
]


def check(text, version):
    """[(rule, what it demands, [problems])] for every rule."""
    inf = Inf(text)
    return [(name, demand, rule(inf, version)) for name, demand, rule in RULES]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    failed = 0
    for name, demand, problems in check(open(sys.argv[1], encoding="ascii").read(), sys.argv[2]):
        print(f"  {'FAILED' if problems else 'ok'}: {name}: {demand}" + "".join(f"\n    {p}" for p in problems))
        failed += bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
