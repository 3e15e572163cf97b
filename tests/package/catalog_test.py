#!/usr/bin/python3
"""The catalog's checks (cross/checks.py) against packages they must refuse:
a byte changed in the image, the INF or the catalog, a member left out, and
catalogs that lack one thing the platform requires of them, each signed
again so that only that one thing is wrong. Each case names the requirement
that must fail; the package as built must pass them all.

  catalog_test.py PACKAGE_DIR SIGNING_DIR
      PACKAGE_DIR: the built package (zorvport.inf, the signed zorvport.sys,
      zorvport.cat); SIGNING_DIR: the build's test.pem and test.key.
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "package"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cross"))
import catalog  # noqa: E402
import checks  # noqa: E402
import package  # noqa: E402

INF = "zorvport.inf"
# A byte inside the image's code, as the signing check alters it.
IMAGE_CODE_OFFSET = 1100


def flip(name, offset):
    def change(directory, _):
        path = os.path.join(directory, name)
        data = bytearray(open(path, "rb").read())
        data[offset if offset >= 0 else len(data) + offset] ^= 0x01
        open(path, "wb").write(data)
    return change


def flip_member_digest(directory, _):
    """One byte of the image's digest in the catalog's member list."""
    path = os.path.join(directory, package.CATALOG)
    data = bytearray(open(path, "rb").read())
    digest = catalog.file_digest(package.IMAGE, open(os.path.join(directory, package.IMAGE), "rb").read())
    data[data.index(digest)] ^= 0x01
    open(path, "wb").write(data)


def remade(change_trust_list, content_type=catalog.OID_CTL):
    """The package's catalog made again with CHANGE_TRUST_LIST applied, and signed."""
    def change(directory, signing):
        files = [(n, open(os.path.join(directory, n), "rb").read()) for n in (INF, package.IMAGE)]
        trust_list = catalog.trust_list(files)
        change_trust_list(trust_list)
        unsigned = catalog.signed_data(trust_list, content_type=content_type).dump(force=True)
        signed = catalog.sign(unsigned, open(os.path.join(signing, "test.pem"), "rb").read(),
                              open(os.path.join(signing, "test.key"), "rb").read())
        open(os.path.join(directory, package.CATALOG), "wb").write(signed)
    return change


def nothing(_):
    pass


def member_of(trust_list, name):
    return next(s for s in trust_list["trusted_subjects"]
                if any(a["type"].native == "name_value" and a["values"][0]["name"].native == "File"
                       and a["values"][0]["value"].native.decode("utf-16-le").rstrip("\0") == name
                       for a in s["subject_attributes"]))


def without_member(name):
    def change(trust_list):
        kept = member_of(trust_list, name)
        trust_list["trusted_subjects"] = [s for s in trust_list["trusted_subjects"] if s is not kept]
    return change


def without_member_attribute(kind, name=None):
    """The image's member without its attribute of KIND (the name-value NAME)."""
    def change(trust_list):
        subject = member_of(trust_list, package.IMAGE)
        subject["subject_attributes"] = [
            a for a in subject["subject_attributes"]
            if not (a["type"].native == kind and (name is None or a["values"][0]["name"].native == name))]
    return change


def set_field(field, value):
    def change(trust_list):
        trust_list[field] = value
    return change


def member_digest_sha1(trust_list):
    subject = member_of(trust_list, package.IMAGE)
    for attribute in subject["subject_attributes"]:
        if attribute["type"].native == "spc_indirect_data":
            attribute["values"][0]["message_digest"]["digest_algorithm"] = {"algorithm": "sha1"}


def without_catalog_attribute(name):
    def change(trust_list):
        trust_list["extensions"] = [e for e in trust_list["extensions"]
                                    if catalog.NameValue.load(e["extn_value"].native)["name"].native != name]
    return change


def signer_digest_sha1(directory, _):
    path = os.path.join(directory, package.CATALOG)
    signed = catalog.Catalog.load(open(path, "rb").read())
    signed["content"]["signer_infos"][0]["digest_algorithm"] = {"algorithm": "sha1"}
    open(path, "wb").write(signed.dump(force=True))


# what is done to a copy of the package, the requirement that must then fail
CASES = [
    ("a byte of the image's code flipped", flip(package.IMAGE, IMAGE_CODE_OFFSET), "image-in-catalog"),
    ("a byte of the INF flipped", flip(INF, 200), "inf-in-catalog"),
    ("a byte of the INF's end flipped", flip(INF, -3), "inf-in-catalog"),
    ("a byte of the catalog's member list flipped", flip_member_digest, "signature"),
    ("the image's member removed", remade(without_member(package.IMAGE)), "image-in-catalog"),
    ("the INF's member removed", remade(without_member(INF)), "inf-in-catalog"),
    ("the image's member removed", remade(without_member(package.IMAGE)), "one-member-per-file"),
    ("signed data of plain data, not a trust list", remade(nothing, content_type="1.2.840.113549.1.7.1"),
     "content-type"),
    ("a trust list of another usage", remade(set_field("subject_usage", ["1.3.6.1.4.1.311.10.3.1"])), "usage"),
    ("members by SHA-1 (a version 1 catalog)",
     remade(set_field("subject_algorithm", {"algorithm": "1.3.6.1.4.1.311.12.1.2"})), "member-algorithm"),
    ("the image's indirect data by SHA-1", remade(member_digest_sha1), "member-algorithm"),
    ("the image's member without its file name", remade(without_member_attribute("name_value", "File")),
     "member-attributes"),
    ("the image's member without its systems", remade(without_member_attribute("name_value", "OSAttr")),
     "member-attributes"),
    ("the image's member without member info", remade(without_member_attribute("member_info2")),
     "member-attributes"),
    ("the image's member without indirect data", remade(without_member_attribute("spc_indirect_data")),
     "member-attributes"),
    ("the catalog without its systems", remade(without_catalog_attribute("OS")), "catalog-attributes"),
    ("the catalog without its second hardware ID", remade(without_catalog_attribute("HWID2")), "catalog-attributes"),
    ("the signer's digest SHA-1", signer_digest_sha1, "signer"),
]


def requirements(directory, signing):
    return {name: (holds, detail)
            for name, holds, detail in checks.catalog_requirements(directory, os.path.join(signing, "test.pem"))}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    built, signing = sys.argv[1], sys.argv[2]
    failures = []
    failing = [f"{name}: {detail}" for name, (holds, detail) in requirements(built, signing).items() if not holds]
    if failing:
        failures.append("the package as built fails " + "; ".join(failing))
    for case, change, requirement in CASES:
        with tempfile.TemporaryDirectory() as directory:
            for name in (INF, package.IMAGE, package.CATALOG):
                shutil.copy(os.path.join(built, name), directory)
            change(directory, signing)
            found = requirements(directory, signing)
            holds, detail = found.get(requirement, (True, "not checked"))
            if holds:
                failures.append(f"{case}: {requirement} still holds ({detail})")
            else:
                print(f"  ok: {case}: fails {requirement}: {detail[:120]}")
    for failure in failures:
        print(f"  FAILED: {failure}")
    print(f"catalog: {len(CASES) + 1 - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
