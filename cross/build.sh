#!/usr/bin/env bash
# Builds the driver's sources for the real kernel with the mingw-w64
# toolchain and its kernel headers, and checks what comes out:
#   - the host's platform declarations agree with the toolchain's headers;
#   - the message table compiles to exactly the driver's three messages;
#   - probe.sys (a small C++ driver) and zorvport.sys (the driver, once frame/
#     has a DriverEntry) are x64 kernel-mode images: native subsystem,
#     DriverEntry as entry point, imports only from ntoskrnl.exe, hal.dll and
#     usbd.sys, relocatable, with a valid checksum, no C runtime needs, and
#     the message table as a resource;
#   - the driver package (package/ in the build dir): the INF and the image,
#     whose version resource and the INF's DriverVer carry the project's
#     version, the INF held to the platform's rules (and each rule shown to
#     fail on an INF that breaks it); the image is reproducible (a second
#     build from a copy of the sources elsewhere, without the compiler cache,
#     is byte-identical) and test-signed with a certificate made here, the
#     signature checked;
#   - the package's catalog, made and signed here: its structure read back
#     with openssl, its signature and the image verified by osslsigncode, the
#     INF's hash in it; a changed byte or a missing member fails those checks
#     (tests/package/catalog_test.py), and the unsigned catalog is
#     reproducible like the image.
# Usage: cross/build.sh [build dir, default build-cross]. Exits non-zero on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-cross}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
triple=x86_64-w64-mingw32
ninja() { command ninja -j "${ZORV_JOBS:-$(nproc)}" "$@"; }
# Debian's Python: the catalog's libraries (python3-asn1crypto,
# python3-cryptography) are its packages, whatever python3 is first on PATH.
py=/usr/bin/python3

echo "== cross build: tools"
missing=()
for tool in cmake ninja python3 clang++ $triple-g++ $triple-windmc $triple-windres $triple-objdump $triple-nm \
            openssl osslsigncode; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
$py -c 'import asn1crypto, cryptography' 2>/dev/null || missing+=("python3-asn1crypto and python3-cryptography")
grep -q -- -catalog <<<"$(osslsigncode verify --help 2>&1 || true)" || missing+=("osslsigncode with verify -catalog (2.8 or later)")
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing tools: ${missing[*]} (scripts/deps installs them)" >&2
  exit 1
fi

echo "== cross build: configure ($dir)"
cmake -S "$root/cross" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cross/toolchain.cmake" >/dev/null

echo "== cross build: platform declarations against the toolchain's headers"
if ! ninja -C "$dir" declcheck; then
  echo "a name that platform/nt declares is missing from the toolchain's headers or differs from them:" >&2
  echo "correct the declaration if it is not the platform's, else add the name to platform/real/wdk_real.h" >&2
  exit 1
fi
echo "  ok: every name of platform/nt exists in the toolchain's headers (or platform/real), with the same type or value"

echo "== cross build: message table"
ninja -C "$dir" messages
$py "$root/cross/checks.py" messages "$dir/messages/MSG00409.bin"

echo "== cross build: probe.sys"
ninja -C "$dir" probe
$py "$root/cross/checks.py" image "$dir/probe.sys" "$dir/messages/MSG00409.bin"

echo "== cross build: driver sources"
ninja -C "$dir" zorv_driver
symbols=$($triple-nm "$dir/libzorv_driver.a")
if ! grep -q ' T DriverEntry$' <<<"$symbols"; then
  echo "  skipped zorvport.sys: the driver's sources define no DriverEntry yet (they compiled)"
  exit 0
fi

echo "== cross build: zorvport.sys"
ninja -C "$dir" zorvport_sys
$py "$root/cross/checks.py" image "$dir/zorvport.sys" "$dir/messages/MSG00409.bin"

echo "== cross build: driver package"
ninja -C "$dir" package
$py "$root/cross/checks.py" package "$dir/package"
$py "$root/tests/package/inf_rules_test.py" "$dir/package/zorvport.inf"

echo "== cross build: reproducible image"
# The sources copied elsewhere and built without the compiler cache: a path
# or a time stamp in the image, or a compiler that differs between runs,
# shows as a difference.
again=$(mktemp -d)
trap 'rm -rf "$again"' EXIT
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$again" -xf -
mkdir "$again/build"
CCACHE_DISABLE=1 cmake -S "$again/cross" -B "$again/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$again/cross/toolchain.cmake" >/dev/null
CCACHE_DISABLE=1 ninja -C "$again/build" zorvport_sys >/dev/null
if ! cmp "$dir/zorvport.sys" "$again/build/zorvport.sys"; then
  echo "  FAILED: two builds of the same sources differ" >&2
  exit 1
fi
echo "  ok: a second build from $again is byte-identical ($(sha256sum <"$dir/zorvport.sys" | cut -c1-16)...)"

echo "== cross build: test signing"
# A test certificate made for this build; the package gets the signed image,
# its catalog and the certificate a test machine trusts. The key stays in
# signing/.
sign=$dir/signing
rm -rf "$sign"
mkdir -p "$sign"
openssl req -x509 -newkey rsa:3072 -nodes -days 30 -subj "/CN=zorvport test signing" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=critical,digitalSignature" \
  -addext "basicConstraints=critical,CA:FALSE" -keyout "$sign/test.key" -out "$sign/test.pem" 2>/dev/null
openssl x509 -in "$sign/test.pem" -outform der -out "$dir/package/zorvport-test.cer"
sign_image() {  # build dir: its package gets the signed image
  rm -f "$1/package/zorvport.sys"
  osslsigncode sign -certs "$sign/test.pem" -key "$sign/test.key" -h sha256 -n zorvport \
    -in "$1/zorvport.sys" -out "$1/package/zorvport.sys" >/dev/null
}
sign_image "$dir"
if ! osslsigncode verify -CAfile "$sign/test.pem" -in "$dir/package/zorvport.sys" >"$sign/verify.txt" 2>&1; then
  cat "$sign/verify.txt" >&2
  echo "  FAILED: the signed image does not verify" >&2
  exit 1
fi
# The check must be able to fail: one byte of the code changed breaks it.
cp "$dir/package/zorvport.sys" "$sign/tampered.sys"
printf '\xCC' | dd of="$sign/tampered.sys" bs=1 seek=1100 conv=notrunc status=none
if osslsigncode verify -CAfile "$sign/test.pem" -in "$sign/tampered.sys" >/dev/null 2>&1; then
  echo "  FAILED: an altered image still verifies" >&2
  exit 1
fi
echo "  ok: signed with a test certificate, the signature verifies, an altered copy does not"

echo "== cross build: catalog"
# Made from the package's files as shipped (the image signed: signing pads it
# to a multiple of eight bytes, and the padding is part of its hash).
make_catalog() {  # build dir: the unsigned catalog in catalog/
  mkdir -p "$1/catalog"
  $py "$root/package/catalog.py" make "$1/package/zorvport.inf" "$1/package/zorvport.sys" "$1/catalog/zorvport.cat"
}
make_catalog "$dir"
$py "$root/package/catalog.py" sign "$dir/catalog/zorvport.cat" "$sign/test.pem" "$sign/test.key" \
  "$dir/package/zorvport.cat"
$py "$root/cross/checks.py" catalog "$dir/package" "$sign/test.pem"
$py "$root/tests/package/catalog_test.py" "$dir/package" "$sign"

echo "== cross build: reproducible catalog"
# The second build's package, signed with the same certificate: the unsigned
# catalogs must be the same bytes.
ninja -C "$again/build" package >/dev/null
sign_image "$again/build"
make_catalog "$again/build"
if ! cmp "$dir/catalog/zorvport.cat" "$again/build/catalog/zorvport.cat"; then
  echo "  FAILED: the catalogs of two builds of the same sources differ" >&2
  exit 1
fi
echo "  ok: the second build's unsigned catalog is byte-identical ($(sha256sum <"$dir/catalog/zorvport.cat" | cut -c1-16)...)"
echo "  image: $dir/zorvport.sys; package: $dir/package (zorvport.inf, the signed zorvport.sys, the signed" \
  "zorvport.cat, zorvport-test.cer)"
