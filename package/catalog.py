#!/usr/bin/python3
"""The driver package's catalog: the signed list of the package's files by
their hashes that the platform checks before it stages the package.

  catalog.py make INF IMAGE OUT      the unsigned catalog of the INF and the image
  catalog.py sign IN CERT KEY OUT    the catalog signed with SHA-256 by the certificate's key (PEM files)
  catalog.py digest FILE             prints the hash the catalog lists FILE by

The catalog is what the platform's catalog tools write for a Windows 10 x64
package: a PKCS #7 signed certificate trust list of the catalog-list usage
whose members are SHA-256 hashes (catalog version 2), one member per file:
the image by its Authenticode hash, which leaves out the checksum and the
signature so that the image's own embedded signature and the catalog list
the same digest, and the INF by the hash of its bytes. Each member names its
file and the systems it is for; the catalog names its systems and the
hardware IDs the INF installs on. The unsigned catalog depends only on the
two files and package/version.txt: the same sources give the same bytes.

The ASN.1 is asn1crypto's (Debian's python3-asn1crypto), the signature
python3-cryptography's. Run with Debian's Python, which has both.
"""
import datetime
import hashlib
import os
import struct
import sys

from asn1crypto import algos, cms, core, pem, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import package  # noqa: E402

OID_CTL = "1.3.6.1.4.1.311.10.1"
OID_CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
# Members listed by SHA-256 hashes (a version 2 catalog).
OID_CATALOG_LIST_MEMBER2 = "1.3.6.1.4.1.311.12.1.3"
OID_CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
OID_CAT_MEMBERINFO2 = "1.3.6.1.4.1.311.12.2.3"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
# The catalog tools' type for a file hashed as it is (not a PE image).
OID_SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
OID_SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
OID_SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
OID_SPC_INDIVIDUAL_SP_KEY_PURPOSE = "1.3.6.1.4.1.311.2.1.21"
# CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_NAMEASCII
NAME_VALUE_FLAGS = 0x10010001
# What the platform's catalog tools write for Windows 10 on x64: the
# catalog's systems and each member's (platform 2, version 10.0).
CATALOG_OS = "_v100_X64"
MEMBER_OS = "2:10.0"


# ---------------------------------------------------------------- ASN.1 types
class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}), ("ascii", core.IA5String, {"implicit": 1})]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}), ("file", SpcString, {"explicit": 2})]


class SpcPeImageFlags(core.BitString):
    _map = {0: "include_resources", 1: "include_debug_info", 2: "include_import_address_table"}


class SpcPeImageData(core.Sequence):
    _fields = [("flags", SpcPeImageFlags), ("file", SpcLink, {"explicit": 0, "optional": True})]


class SpcDataType(core.ObjectIdentifier):
    _map = {OID_SPC_PE_IMAGE_DATA: "pe_image", OID_SPC_CAB_DATA: "flat_file"}


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", SpcDataType), ("value", core.Any, {"optional": True})]
    _oid_pair = ("type", "value")
    _oid_specs = {"pe_image": SpcPeImageData, "flat_file": SpcLink}


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", algos.DigestInfo)]


class NameValue(core.Sequence):
    """CAT_NAMEVALUE: a named text attribute, the text UTF-16 with its terminator."""
    _fields = [("name", core.BMPString), ("flags", core.Integer), ("value", core.OctetString)]


class MemberInfo2(core.Choice):
    """CAT_MEMBERINFO2: which kind of hash the member is."""
    _alternatives = [("pe_image", core.Null, {"implicit": 0}), ("flat_file", core.Null, {"implicit": 2})]


class SetOfNameValue(core.SetOf):
    _child_spec = NameValue


class SetOfMemberInfo2(core.SetOf):
    _child_spec = MemberInfo2


class SetOfSpcIndirectDataContent(core.SetOf):
    _child_spec = SpcIndirectDataContent


class MemberAttributeType(core.ObjectIdentifier):
    _map = {OID_CAT_NAMEVALUE: "name_value", OID_CAT_MEMBERINFO2: "member_info2",
            OID_SPC_INDIRECT_DATA: "spc_indirect_data"}


class MemberAttribute(core.Sequence):
    _fields = [("type", MemberAttributeType), ("values", None)]
    _oid_specs = {"name_value": SetOfNameValue, "member_info2": SetOfMemberInfo2,
                  "spc_indirect_data": SetOfSpcIndirectDataContent}

    def _values_spec(self):
        return self._oid_specs.get(self["type"].native, cms.SetOfAny)

    _spec_callbacks = {"values": _values_spec}


class MemberAttributes(core.SetOf):
    _child_spec = MemberAttribute


class TrustedSubject(core.Sequence):
    _fields = [("subject_identifier", core.OctetString), ("subject_attributes", MemberAttributes, {"optional": True})]


class TrustedSubjects(core.SequenceOf):
    _child_spec = TrustedSubject


class SubjectUsage(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class SubjectAlgorithm(core.Sequence):
    _fields = [("algorithm", core.ObjectIdentifier), ("parameters", core.Any, {"optional": True})]


class CatalogAttribute(core.Sequence):
    """A catalog-wide attribute: an extension of the trust list holding a NameValue."""
    _fields = [("extn_id", core.ObjectIdentifier), ("critical", core.Boolean, {"default": False}),
               ("extn_value", core.OctetString)]


class CatalogAttributes(core.SequenceOf):
    _child_spec = CatalogAttribute


class CertificateTrustList(core.Sequence):
    _fields = [
        ("version", core.Integer, {"optional": True}),
        ("subject_usage", SubjectUsage),
        ("list_identifier", core.OctetString, {"optional": True}),
        ("sequence_number", core.Integer, {"optional": True}),
        ("this_update", core.UTCTime),
        ("next_update", core.UTCTime, {"optional": True}),
        ("subject_algorithm", SubjectAlgorithm),
        ("trusted_subjects", TrustedSubjects, {"optional": True}),
        ("extensions", CatalogAttributes, {"explicit": 0, "optional": True}),
    ]


class CatalogContentInfo(core.Sequence):
    """The signed content as PKCS #7 carries it: the trust list itself, not
    wrapped in an OCTET STRING as CMS would."""
    _fields = [("content_type", core.ObjectIdentifier), ("content", CertificateTrustList, {"explicit": 0})]


class CatalogSignedData(core.Sequence):
    _fields = [
        ("version", cms.CMSVersion),
        ("digest_algorithms", cms.DigestAlgorithms),
        ("encap_content_info", CatalogContentInfo),
        ("certificates", cms.CertificateSet, {"implicit": 0, "optional": True}),
        ("signer_infos", cms.SignerInfos),
    ]


class Catalog(core.Sequence):
    _fields = [("content_type", cms.ContentType), ("content", CatalogSignedData, {"explicit": 0})]


class SpcSpOpusInfo(core.Sequence):
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


# ---------------------------------------------------------------- hashes
def image_digest(data):
    """The Authenticode SHA-256 digest of a PE image: every byte up to the
    signature, less the checksum and the certificate table's directory entry."""
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    optional = pe + 24
    (magic,) = struct.unpack_from("<H", data, optional)
    checksum = optional + 64
    certificates = optional + (112 if magic == 0x20B else 96) + 4 * 8
    offset, size = struct.unpack_from("<II", data, certificates)
    end = offset if size else len(data)
    digest = hashlib.sha256()
    for begin, stop in ((0, checksum), (checksum + 4, certificates), (certificates + 8, end)):
        digest.update(data[begin:stop])
    return digest.digest()


def is_image(name):
    return name.lower().endswith(".sys")


def file_digest(name, data):
    return image_digest(data) if is_image(name) else hashlib.sha256(data).digest()


def sha256_algorithm():
    return algos.DigestAlgorithm({"algorithm": "sha256", "parameters": core.Null()})


# ---------------------------------------------------------------- the catalog
def name_value(name, text):
    return NameValue({"name": name, "flags": NAME_VALUE_FLAGS, "value": (text + "\0").encode("utf-16-le")})


def member(name, data):
    digest = file_digest(name, data)
    empty_file = SpcLink(name="file", value=SpcString(name="unicode", value=""))
    if is_image(name):
        described = {"type": "pe_image", "value": SpcPeImageData(
            {"flags": {"include_resources", "include_import_address_table"}, "file": empty_file})}
        kind = "pe_image"
    else:
        described = {"type": "flat_file", "value": empty_file}
        kind = "flat_file"
    indirect = SpcIndirectDataContent({"data": described, "message_digest": {
        "digest_algorithm": sha256_algorithm(), "digest": digest}})
    return TrustedSubject({
        "subject_identifier": digest,
        "subject_attributes": [
            {"type": "member_info2", "values": [MemberInfo2(name=kind, value=core.Null())]},
            {"type": "name_value", "values": [name_value("File", name.lower())]},
            {"type": "name_value", "values": [name_value("OSAttr", MEMBER_OS)]},
            {"type": "spc_indirect_data", "values": [indirect]},
        ]})


def catalog_attributes():
    names = [("OS", CATALOG_OS)]
    names += [(f"HWID{i}", ident.lower()) for i, (_, ident) in enumerate(package.COMPATIBLE_IDS, 1)]
    return [{"extn_id": OID_CAT_NAMEVALUE, "extn_value": name_value(n, v).dump()} for n, v in names]


def this_update():
    """The version's date, so that the same sources give the same catalog."""
    _, date = package.read_version()
    return datetime.datetime.strptime(date, "%m/%d/%Y").replace(tzinfo=datetime.timezone.utc)


def trust_list(files):
    """files: [(name, bytes)] -> the certificate trust list listing them."""
    subjects = sorted((member(name, data) for name, data in files), key=lambda s: s["subject_identifier"].native)
    # The identifier only has to be unique; one derived from the members
    # stays the same for the same files.
    identifier = hashlib.sha256(b"".join(s.dump() for s in subjects)).digest()[:16]
    return CertificateTrustList({
        "subject_usage": [OID_CATALOG_LIST],
        "list_identifier": identifier,
        "this_update": this_update(),
        "subject_algorithm": {"algorithm": OID_CATALOG_LIST_MEMBER2, "parameters": core.Null()},
        "trusted_subjects": subjects,
        "extensions": catalog_attributes(),
    })


def signed_data(content, certificates=(), signer_infos=(), content_type=OID_CTL):
    return Catalog({"content_type": "signed_data", "content": CatalogSignedData({
        "version": "v1",
        "digest_algorithms": [sha256_algorithm()],
        "encap_content_info": {"content_type": content_type, "content": content},
        "certificates": list(certificates) or None,
        "signer_infos": list(signer_infos),
    })})


def make(inf_path, image_path):
    files = [(os.path.basename(p), open(p, "rb").read()) for p in (inf_path, image_path)]
    return signed_data(trust_list(files)).dump()


def sign(unsigned, certificate_pem, key_pem):
    _, _, der = pem.unarmor(certificate_pem)
    certificate = x509.Certificate.load(der)
    key = serialization.load_pem_private_key(key_pem, password=None)
    info = Catalog.load(unsigned)["content"]["encap_content_info"]
    content, content_type = info["content"], info["content_type"].dotted
    # PKCS #7 digests the content's value, without its own tag and length.
    content_digest = hashlib.sha256(content.contents)
    opus = SpcSpOpusInfo({"program_name": SpcString(name="unicode", value=package.SERVICE)}).dump()
    statement = core.SequenceOf(spec=core.ObjectIdentifier, value=[OID_SPC_INDIVIDUAL_SP_KEY_PURPOSE]).dump()
    attributes = cms.CMSAttributes([
        {"type": "content_type", "values": [content_type]},
        {"type": OID_SPC_SP_OPUS_INFO, "values": [core.Any.load(opus)]},
        {"type": OID_SPC_STATEMENT_TYPE, "values": [core.Any.load(statement)]},
        {"type": "message_digest", "values": [content_digest.digest()]},
    ])
    signature = key.sign(attributes.dump(), padding.PKCS1v15(), hashes.SHA256())
    signer = cms.SignerInfo({
        "version": "v1",
        "sid": cms.SignerIdentifier(name="issuer_and_serial_number", value={
            "issuer": certificate.issuer, "serial_number": certificate.serial_number}),
        "digest_algorithm": sha256_algorithm(),
        "signed_attrs": attributes,
        "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
        "signature": signature,
    })
    return signed_data(content, [certificate], [signer], content_type).dump()


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "make":
        data = make(sys.argv[2], sys.argv[3])
        with open(sys.argv[4], "wb") as out:
            out.write(data)
    elif len(sys.argv) == 6 and sys.argv[1] == "sign":
        unsigned, certificate, key = (open(p, "rb").read() for p in sys.argv[2:5])
        with open(sys.argv[5], "wb") as out:
            out.write(sign(unsigned, certificate, key))
    elif len(sys.argv) == 3 and sys.argv[1] == "digest":
        print(file_digest(os.path.basename(sys.argv[2]), open(sys.argv[2], "rb").read()).hex())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
