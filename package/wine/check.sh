#!/usr/bin/env bash
# The driver package under an independent kernel: Wine's (Debian's wine64),
# with the simulated instrument presented to Wine's USB bus driver through
# umockdev by the project's own USB emulator (usb_emulator.py).
#
#   package/wine/check.sh HOST_BUILD CROSS_BUILD OUT_DIR
#
# HOST_BUILD holds zorv_descriptors, CROSS_BUILD the package (package/ with
# zorvport.inf, the signed zorvport.sys and zorvport.cat, and the test
# certificate; cross/build.sh makes it). Every step runs
# under a hard time limit; OUT_DIR keeps the Wine prefix, the logs, the
# emulator's record of every request and the verdict (verdict.py against
# expected.txt). The last line says what held and what the run cost.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(cd "$1" && pwd)
cross=$(cd "$2" && pwd)
out=$3
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
preload=libumockdev-preload.so.0

missing=()
for tool in "$wine" "$wineserver" /usr/bin/python3 x86_64-w64-mingw32-gcc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
/sbin/ldconfig -p | grep -F "$preload" >/dev/null || missing+=("$preload")  # -q would cut the pipe short: a failure under pipefail
/usr/bin/python3 -c 'import gi; gi.require_version("UMockdev", "1.0")' 2>/dev/null || missing+=("umockdev's Python binding")
if [ ${#missing[@]} -gt 0 ]; then
  echo "wine check: missing ${missing[*]} (scripts/deps installs wine64, umockdev and their bindings)" >&2
  exit 1
fi

rm -rf "$out"
mkdir -p "$out/package"
out=$(cd "$out" && pwd)
cp "$cross/package/zorvport.inf" "$cross/package/zorvport.sys" "$cross/package/zorvport.cat" \
  "$cross/package/zorvport-test.cer" "$out/package/"
steps=$out/steps.txt
: >"$steps"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
started=$(now_ms)

# step NAME LIMIT_SECONDS COMMAND...: runs it under the limit, notes its
# exit status and wall time in steps.txt; the status never stops the script
# (the verdict judges what came out of it).
step() {
  local name=$1 limit=$2; shift 2
  local begin status=0
  begin=$(now_ms)
  timeout --kill-after=5 "$limit" "$@" || status=$?
  printf '%s\t%s\t%s\n' "$name" "$status" "$(($(now_ms) - begin))" >>"$steps"
}
# step_wait NAME FILE PATTERN LIMIT_SECONDS [FROM_BYTE]: until the pattern is
# in the file (past its first FROM_BYTE bytes) or the limit passes (status 124).
step_wait() {
  local name=$1 file=$2 pattern=$3 limit=$4 from=${5:-0}
  local begin status=124
  begin=$(now_ms)
  while [ $(($(now_ms) - begin)) -lt $((limit * 1000)) ]; do
    if tail -c +$((from + 1)) "$file" 2>/dev/null | grep -E "$pattern" >/dev/null; then status=0; break; fi
    sleep 0.2
  done
  printf '%s\t%s\t%s\n' "$name" "$status" "$(($(now_ms) - begin))" >>"$steps"
}

# wine_step NAME LIMIT_SECONDS LOG ARGS...: a Wine command as a step, its
# output appended to LOG. Under load, the first command after a server stop
# sometimes exits at once with status 1 and not a word; such a start is tried
# again (twice at most), anything else is what the command did.
wine_step() {
  local name=$1 limit=$2 log=$3; shift 3
  local attempt size begin
  for attempt in 1 2 3; do
    size=$(stat -c %s "$log" 2>/dev/null || echo 0)
    begin=$(now_ms)
    step "$name" "$limit" "$wine" "$@" >>"$log" 2>&1
    if ! tail -n 1 "$steps" | grep -q $'\t1\t' || [ $(($(now_ms) - begin)) -gt 1000 ] \
       || [ "$(stat -c %s "$log")" != "$size" ]; then
      return 0
    fi
    echo "($name: Wine exited at once without a word; again)" >>"$log"
    sleep 1
  done
}

# The emulator: first on its own, then for Wine with commands through a FIFO
# and its test bed's folder in "ready".
"$host/zorv_descriptors" >"$out/descriptors.json"
LD_PRELOAD=$preload step emulator-selftest 60 /usr/bin/python3 "$here/emulator_test.py" "$out/descriptors.json" \
  >"$out/emulator-selftest.log" 2>&1
mkfifo "$out/emulator.ctl"
exec 3<>"$out/emulator.ctl"
LD_PRELOAD=$preload /usr/bin/python3 "$here/usb_emulator.py" "$out/descriptors.json" "$out/record.jsonl" \
  "$out/ready" <&3 >"$out/emulator.log" 2>&1 &
emulator=$!
stop_all() {
  timeout 20 "$wineserver" -k 2>/dev/null || true
  echo quit >&3 || true
  sleep 0.5
  kill "$emulator" 2>/dev/null || true
  wait "$emulator" 2>/dev/null || true
}
trap stop_all EXIT
for _ in $(seq 100); do [ -s "$out/ready" ] && break; sleep 0.1; done
[ -s "$out/ready" ] || { echo "wine check: the USB emulator did not start:" >&2; cat "$out/emulator.log" >&2; exit 1; }

export UMOCKDEV_DIR=$(cat "$out/ready") LD_PRELOAD=$preload
export WINEPREFIX=$out/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all

# The instrument is there from the start, as one plugged in before installing.
echo plug >&3
step_wait emulator-plug "$out/record.jsonl" plugged 10

step prefix 180 "$wine" wineboot -i >"$out/prefix.log" 2>&1
step installer-build 60 x86_64-w64-mingw32-gcc -municode -O2 -o "$out/install_inf.exe" "$here/install_inf.c" \
  -lsetupapi -lnewdev
step catalog-reader-build 60 x86_64-w64-mingw32-gcc -municode -O2 -o "$out/read_catalog.exe" "$here/read_catalog.c" \
  -lwintrust -lcrypt32
# The test certificate trusted as the README's steps have it, then the
# catalog read and its signature verified by Wine's own crypto API, and a
# copy with one byte of the INF's hash in it changed, which must not verify.
/usr/bin/python3 - "$out/package/zorvport.cat" "$out/package/zorvport.inf" "$out/tampered.cat" <<'EOF'
import hashlib, sys
data = bytearray(open(sys.argv[1], "rb").read())
data[data.index(hashlib.sha256(open(sys.argv[2], "rb").read()).digest())] ^= 1
open(sys.argv[3], "wb").write(data)
EOF
WINEDEBUG=err+all,fixme+wintrust wine_step catalog-read 60 "$out/catalog.log" "$out/read_catalog.exe" \
  'Z:'"$out/package/zorvport.cat" 'Z:'"$out/package/zorvport-test.cer"
wine_step catalog-read-tampered 60 "$out/catalog-tampered.log" "$out/read_catalog.exe" \
  'Z:'"$out/tampered.cat" 'Z:'"$out/package/zorvport-test.cer"
# Installing as pnputil does: stage the package (the INF with its catalog),
# then install it on the present device.
WINEDEBUG=err+all,+setupapi wine_step inf-stage 60 "$out/stage.log" "$out/install_inf.exe" add \
  'Z:'"$out/package/zorvport.inf"
WINEDEBUG=+setupapi wine_step inf-install-decorated 60 "$out/install-decorated.log" "$out/install_inf.exe" update \
  'USB\VID_5A56&PID_0488' 'Z:'"$out/package/zorvport.inf"
# Wine's setupapi looks for the models of the architecture alone
# (.NTamd64) and none with a build number: when it found no driver in the
# package's INF, a copy of the package whose INF has the models' decoration
# cut to the architecture is installed instead, so that the rest is seen.
inf_dir=$out/package
if ! grep -q 'selected driver:' "$out/install-decorated.log"; then
  inf_dir=$out/package-for-wine
  mkdir -p "$inf_dir"
  cp "$out/package/zorvport.sys" "$out/package/zorvport.cat" "$inf_dir/"
  sed -E 's/NTamd64\.[0-9.]+/NTamd64/g' "$out/package/zorvport.inf" >"$inf_dir/zorvport.inf"
fi
WINEDEBUG=+setupapi wine_step inf-install 60 "$out/install.log" "$out/install_inf.exe" update \
  'USB\VID_5A56&PID_0488' 'Z:'"$inf_dir/zorvport.inf"
step wine-stop 30 "$wineserver" -k
step wine-wait 30 "$wineserver" -w
# The registry as the installation left it (the server writes it out on exit).
cp "$out/prefix/system.reg" "$out/installed.reg"
# Windows' ports class installer gives the port its COM name; Wine's does not,
# so the check assigns one the same way, into the hardware key.
key=$(/usr/bin/python3 "$here/verdict.py" port-name-key "$out/installed.reg")
if [ -n "$key" ]; then
  wine_step port-name 60 "$out/port-name.log" reg add "HKLM\\$key" /v PortName /t REG_SZ /d COM9 /f
  step wine-stop-1 30 "$wineserver" -k
  step wine-wait-1 30 "$wineserver" -w
fi

# The system starts again with the driver installed and the instrument is
# plugged in once it has started (a driver started while Wine's services are
# still starting may lose its process to Wine's service dispatcher): Wine's
# bus finds the instrument, its PnP manager loads the driver and calls its
# AddDevice.
echo unplug >&3
echo 'mark wine started again' >&3
export WINEDEBUG=+timestamp,+pid,+debugstr,+plugplay,+wineusb,+loaddll,+service,err+module
step wine-persist 10 "$wineserver" -p60
wine_step wine-start 120 "$out/wine.log" wineboot
step_wait services-started "$out/wine.log" 'plugplay:ServiceMain starting service' 30
echo plug >&3
step_wait driver-loaded "$out/wine.log" 'zorvport frame: loaded' 30
# Time for AddDevice, START and the link's start to run their course.
step_wait settle "$out/wine.log" 'AddDevice failed for driver L"zorvport"|zorvport link: (start failed|started)' 15

# What Wine logs from here on follows the unplugging.
wc -c <"$out/wine.log" >"$out/unplug.offset"
echo unplug >&3
step_wait removal "$out/wine.log" 'send_remove_device_irp Removing device [0-9A-F]+, code 2\.' 20 \
  "$(cat "$out/unplug.offset")"
wine_step pnp-stop 60 "$out/pnp-stop.log" net stop zorvport
step wine-stop-2 30 "$wineserver" -k
step wine-wait-2 30 "$wineserver" -w

# The driver as a service of its own, without a device: start, then stop,
# which unloads it.
wine_step service-start 60 "$out/service.log" net start zorvport
wine_step service-stop 60 "$out/service.log" net stop zorvport
step wine-stop-3 30 "$wineserver" -k
step wine-wait-3 30 "$wineserver" -w
stop_all
trap - EXIT

total=$(($(now_ms) - started))
/usr/bin/python3 "$here/verdict.py" "$out" "$here/expected.txt" "$here/../settings.tsv" "$total"
