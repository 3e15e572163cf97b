#!/usr/bin/env bash
# Builds the driver's sources for the real kernel with the mingw-w64
# toolchain and its kernel headers, and checks what comes out:
#   - the host's platform declarations agree with the toolchain's headers;
#   - the message table compiles to exactly the driver's three messages;
#   - probe.sys (a small C++ driver) and zorvport.sys (the driver, once frame/
#     has a DriverEntry) are x64 kernel-mode images: native subsystem,
#     DriverEntry as entry point, imports only from ntoskrnl.exe, hal.dll and
#     usbd.sys, relocatable, with a valid checksum, no C runtime needs, and
#     the message table as a resource.
# Usage: cross/build.sh [build dir, default build-cross]. Exits non-zero on
# any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-cross}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
triple=x86_64-w64-mingw32
ninja() { command ninja -j "${ZORV_JOBS:-$(nproc)}" "$@"; }

echo "== cross build: tools"
missing=()
for tool in cmake ninja python3 clang++ $triple-g++ $triple-windmc $triple-windres $triple-objdump $triple-nm; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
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
python3 "$root/cross/checks.py" messages "$dir/messages/MSG00409.bin"

echo "== cross build: probe.sys"
ninja -C "$dir" probe
python3 "$root/cross/checks.py" image "$dir/probe.sys" "$dir/messages/MSG00409.bin"

echo "== cross build: driver sources"
ninja -C "$dir" zorv_driver
symbols=$($triple-nm "$dir/libzorv_driver.a")
if ! grep -q ' T DriverEntry$' <<<"$symbols"; then
  echo "  skipped zorvport.sys: the driver's sources define no DriverEntry yet (they compiled)"
  exit 0
fi

echo "== cross build: zorvport.sys"
ninja -C "$dir" zorvport_sys
python3 "$root/cross/checks.py" image "$dir/zorvport.sys" "$dir/messages/MSG00409.bin"
