#!/usr/bin/env python3
"""Writes a translation unit that holds the host's platform declarations
(platform/nt/*.h) against the toolchain's kernel headers.

For every name the host declares it checks, compiled with the cross compiler
and ZORV_REAL_KERNEL: that the name exists; that a function or variable has
the same type (spelled with the platform's type names); that a typedef names
the same type; that a structure has the same size; that an enumerator or a
constant macro has the same value. Driver code that compiles against our
declarations then compiles against the real ones, and calls what it thinks
it calls.

Usage: declcheck.py REPO OUT.cpp
The host declarations are read with clang's AST dump (clang++ must be on PATH).
"""
import json
import pathlib
import re
import subprocess
import sys

# Names that exist only to write our declarations (they are ours, not the
# platform's): the extern "C" helpers and the wide-literal macro.
OURS = re.compile(r"^(ZORV_|WIDE$)")
# Typedefs onto fixed-width or char16_t types describe the host's model of a
# platform type (ULONG is uint32_t here, unsigned long there); the width is
# what matters and the real headers have the same width.
HOST_MODEL = re.compile(r"\b(u?int\d+_t|char16_t|size_t)\b")
# Constant macros whose value can be compared as an integer expression.
INTEGER_VALUE = re.compile(r"^[\w\s()|&~<>+\-*]+$")
# A typedef of a tagged type: the tag is the header's own business (the
# toolchain leaves some enumerations untagged), the typedef name is what
# driver code uses.
TAG_ONLY = re.compile(r"^(struct|union|enum) \w+$")

# Objects the kernel allocates and owns; the host keeps only the fields the
# driver uses (and a few of its own in reserved places), so their sizes differ.
# The driver never depends on their size.
HOST_OWN_LAYOUT = {"DEVICE_OBJECT", "FILE_OBJECT", "IRP", "IO_REMOVE_LOCK"}

# Where the toolchain's headers still have an older form of a declaration than
# the platform publishes today, and our declaration keeps the current one.
# Driver code must be written to compile against both forms.
TOOLCHAIN_LAGS = {
    "RtlGUIDFromString": "the toolchain takes PUNICODE_STRING, the platform PCUNICODE_STRING",
    "MmMapLockedPagesSpecifyCache": "the toolchain takes MM_PAGE_PRIORITY as priority, the platform ULONG "
                                    "(a page priority with MdlMapping* flags)",
}


def ast_of(repo, header):
    cmd = ["clang++", "-std=c++17", "-nostdinc++", "-x", "c++-header", "-fsyntax-only",
           "-Xclang", "-ast-dump=json", "-I", str(repo), str(header)]
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


class FileTracker:
    """Clang's JSON dump names a location's file only when it changes from the
    previous location printed; walk the tree in print order to know it."""

    def __init__(self):
        self.file = None

    def walk(self, node):
        if isinstance(node, dict):
            if "file" in node:
                self.file = node["file"]
            for key, value in node.items():
                if key != "includedFrom":  # names the includer, not this location
                    self.walk(value)
        elif isinstance(node, list):
            for value in node:
                self.walk(value)

    def file_of(self, decl):
        """The file where the declaration appears (its expansion, for a
        declaration written through a macro); walks the declaration."""
        loc = decl.get("loc", {})
        self.walk(loc.get("expansionLoc", loc))
        here = self.file
        self.walk(decl)
        return here


def declarations(repo):
    """(kind, name, type or value) of every declaration in platform/nt."""
    tree = ast_of(repo, repo / "platform" / "wdk.h")
    tracker = FileTracker()
    found = []

    def visit(decl):
        kind, name = decl["kind"], decl.get("name")
        if kind == "LinkageSpecDecl":
            for inner in decl.get("inner", []):
                visit(inner)
        elif kind == "FunctionDecl":
            found.append(("function", name, decl["type"]["qualType"]))
        elif kind == "VarDecl":
            found.append(("variable", name, decl["type"]["qualType"]))
        elif kind == "TypedefDecl":
            found.append(("typedef", name, decl["type"]["qualType"]))
        elif kind == "EnumDecl":
            value = -1
            for constant in decl.get("inner", []):
                if constant["kind"] == "EnumConstantDecl":
                    given = enum_value(constant)
                    value = value + 1 if given is None else given
                    found.append(("enumerator", constant["name"], value))

    for decl in tree["inner"]:
        here = tracker.file_of(decl)
        if here and "platform/nt/" in here and not decl.get("isImplicit"):
            visit(decl)
    return [d for d in found if d[1] and not OURS.match(d[1])]


def enum_value(constant):
    """The initialiser's value, or None when the enumerator has none."""
    pending = list(constant.get("inner", []))
    while pending:
        node = pending.pop(0)
        if node.get("kind") == "ConstantExpr" and "value" in node:
            return int(node["value"])
        pending.extend(node.get("inner", []))
    return None


def macros(repo):
    """(name, parameters or None, value) of every macro defined in platform/nt."""
    cmd = ["clang++", "-std=c++17", "-nostdinc++", "-x", "c++", "-E", "-dD",
           "-I", str(repo), str(repo / "platform" / "wdk.h")]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    here, found = None, []
    for line in text.splitlines():
        marker = re.match(r'^# \d+ "([^"]+)"', line)
        if marker:
            here = marker.group(1)
            continue
        define = re.match(r"^#define (\w+)(\([^)]*\))? ?(.*)$", line)
        if define and here and "platform/nt/" in here:
            name, params, value = define.groups()
            if not OURS.match(name) and name not in ("NTAPI",) and not name.startswith("_"):
                found.append((name, params, value.strip()))
    return found


def host_values(repo, expressions):
    """{name: value} of each (name, integer constant expression) on the host,
    evaluated by clang; an expression that is none has no value."""
    source = '#include "platform/wdk.h"\n' + "".join(
        f"enum zorv_e_{name} : long long {{ zorv_v_{name} = (long long)({expression}) }};\n"
        for name, expression in expressions)
    cmd = ["clang++", "-std=c++17", "-nostdinc++", "-x", "c++", "-fsyntax-only", "-ferror-limit=0",
           "-Xclang", "-ast-dump=json", "-I", str(repo), "-"]
    dump = subprocess.run(cmd, input=source, capture_output=True, text=True).stdout
    values = {}
    for decl in json.loads(dump)["inner"]:
        if decl["kind"] == "EnumDecl" and decl.get("name", "").startswith("zorv_e_"):
            for constant in decl.get("inner", []):
                value = enum_value(constant)
                if constant["kind"] == "EnumConstantDecl" and value is not None:
                    values[constant["name"][len("zorv_v_"):]] = value
    return values


def macro_values(repo, defs):
    """The value of each object-like macro that is an integer constant
    expression on the host (our own helper macros in it expanded there)."""
    return host_values(repo, [(name, name) for name, params, value in defs
                              if params is None and value and INTEGER_VALUE.match(value) and "__" not in value])


def record_sizes(repo, decls):
    """The host's size of each structure or union the declarations name."""
    return host_values(repo, [(name, f"sizeof({name})") for kind, name, what in decls
                              if kind == "typedef" and re.match(r"^(struct|union) \w+$", what)
                              and name not in HOST_OWN_LAYOUT])


def check_lines(decls, defs, values, sizes):
    out = []
    seen = set()
    for name, params, value in defs:
        seen.add(name)
        out.append(f"// macro {name}")
        if name in values:
            number = values[name]
            shown = f"-0x{-number:X}LL" if number < 0 else f"0x{number:X}LL"
            out.append(f"static_assert((long long)({name}) == ({shown}), \"value of {name}\");")
        else:
            # A function-like or attribute macro: the real headers must have the
            # name, as a macro or otherwise.
            out.append(f"#ifndef {name}\nusing zorv_exists_{name} = decltype({name});\n#endif")
    for kind, name, what in decls:
        if name in seen:
            continue
        seen.add(name)
        out.append(f"// {kind} {name}")
        if name in TOOLCHAIN_LAGS:
            out.append(f"// not compared: {TOOLCHAIN_LAGS[name]}")
            out.append(f"using zorv_exists_{name} = decltype(&{name});")
        elif kind == "function":
            # A real macro of the same name (KeQueryTickCount on x64) is called the same way.
            out.append(f"#ifndef {name}\n"
                       f"static_assert(zorv_check::Same<decltype({name}), {what}>::value, \"type of {name}\");\n"
                       f"#endif")
        elif kind == "variable":
            out.append(f"static_assert(zorv_check::Same<decltype({name}), {what}>::value, \"type of {name}\");")
        elif kind == "typedef":
            if name in sizes:
                out.append(f"static_assert(sizeof({name}) == {sizes[name]}, \"size of {name}\");")
            elif HOST_MODEL.search(what) or TAG_ONLY.match(what):
                out.append(f"using zorv_exists_{name} = {name}*;")
            else:
                out.append(f"static_assert(zorv_check::Same<{name}, {what}>::value, \"type named by {name}\");")
        elif kind == "enumerator" and what is not None:
            out.append(f"static_assert(({name}) == ({what}), \"value of {name}\");")
    return out


def main():
    repo, target = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2])
    lines = [
        "// Generated by cross/declcheck.py: the host's platform declarations held",
        "// against the toolchain's kernel headers. Do not edit.",
        '#include "platform/wdk.h"',
        "namespace zorv_check {",
        "template <class A, class B> struct Same { static constexpr bool value = false; };",
        "template <class A> struct Same<A, A> { static constexpr bool value = true; };",
        "}",
    ]
    defs, decls = macros(repo), declarations(repo)
    lines += check_lines(decls, defs, macro_values(repo, defs), record_sizes(repo, decls))
    target.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
