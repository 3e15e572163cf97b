#!/usr/bin/env python3
"""What the Wine check showed, as named outcomes held against expected.txt.

  verdict.py OUT_DIR EXPECTED SETTINGS TOTAL_MS
  verdict.py port-name-key REGISTRY_FILE   (the hardware key when it has no "PortName")

Each outcome is "held" (the thing happened), "gap" (it did not, for a reason
on Wine's side that expected.txt names) or "absent" (it did not, and the
driver has not got that far yet). A line is printed for each; an outcome
whose state differs from expected.txt is marked CHANGED and fails the check,
so that a change on either side shows as a changed line. The last line is the
summary with the run's cost.
"""
import glob
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import catalog  # noqa: E402
import package  # noqa: E402

BUILT_BASE = 0x140000000
# The loaded image spans more than the file (sections are page-aligned); twice the file is ample.
IMAGE_SPAN = 2
OBJDUMP = "x86_64-w64-mingw32-objdump"
WINE_MODULES = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
DEVICE = r"USB\VID_5A56&PID_0488"
STATUS_NOT_IMPLEMENTED = 0xC0000002
# The driver's PnP states as its trace numbers them.
PNP_STATES = {0: "NotAdded", 1: "Added", 2: "Started", 3: "StopPending", 4: "Stopped", 5: "RemovePending",
              6: "Removed", 7: "SurpriseRemoved"}


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def registry(text):
    """A Wine registry file as key path -> {value name: raw value text}."""
    keys, current = {}, None
    for line in text.splitlines():
        header = re.match(r"^\[(.*)\] \d+$", line)
        if header:
            current = keys.setdefault(header.group(1).replace("\\\\", "\\"), {})
        elif current is not None:
            pair = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if pair:
                current[pair.group(1)] = pair.group(2)
    return keys


def device_node(keys):
    """The instrument's devnode key path, or None."""
    prefix = "System\\CurrentControlSet\\Enum\\" + DEVICE + "\\"
    return next((k for k in keys if k.startswith(prefix) and "\\" not in k[len(prefix):]), None)


class Evidence:
    def __init__(self, out, settings_path):
        self.out = out
        self.steps = {}
        for line in read(os.path.join(out, "steps.txt")).splitlines():
            name, status, ms = line.split("\t")
            self.steps[name] = (int(status), int(ms))
        self.stage = read(os.path.join(out, "stage.log"))
        self.catalog = read(os.path.join(out, "catalog.log"))
        self.catalog_tampered = read(os.path.join(out, "catalog-tampered.log"))
        self.install_decorated = read(os.path.join(out, "install-decorated.log"))
        self.install = read(os.path.join(out, "install.log"))
        self.wine = read(os.path.join(out, "wine.log"))
        self.service = read(os.path.join(out, "service.log"))
        # The installation's registry, before the check assigned a COM name.
        self.keys = registry(read(os.path.join(out, "installed.reg")))
        self.node = device_node(self.keys)
        self.record = [json.loads(line) for line in read(os.path.join(out, "record.jsonl")).splitlines() if line]
        self.settings = package.read_settings(settings_path)
        # The driver's own lines, through DbgPrintEx.
        self.traces = re.findall(r"debugstr:vDbgPrintExWithPrefix [0-9a-f]+:[0-9a-f]+: (zorvport [^\n]*)", self.wine)

    def trace(self, pattern):
        return next((t for t in self.traces if re.search(pattern, t)), None)

    def requests_after_restart(self):
        seen = False
        for entry in self.record:
            if entry.get("event") == "mark" and entry.get("text") == "wine started again":
                seen = True
            elif seen and "request" in entry:
                yield entry


# Each outcome: (name, function of the evidence returning (state, detail)).
def emulator(e):
    log = read(os.path.join(e.out, "emulator-selftest.log")).strip()
    last = log.splitlines()[-1] if log else "no output"
    return ("held" if e.steps.get("emulator-selftest", (1, 0))[0] == 0 else "absent"), \
        f"its own test of the usbdevfs calls: {last}"


def port_name(e):
    values = e.keys.get(e.node + "\\Device Parameters", {}) if e.node else {}
    if "PortName" in values:
        return "held", f"the class installer assigned {values['PortName']}"
    assigned = e.steps.get("port-name", (1, 0))[0] == 0
    return "gap", ("Wine's ports class has no installer to assign \"PortName\""
                   + ("; the check wrote COM9 into the hardware key as one would" if assigned else ""))


def prefix(e):
    status, ms = e.steps.get("prefix", (1, 0))
    return ("held", f"created in {ms / 1000:.1f} s") if status == 0 else ("absent", f"wineboot -i: status {status}")


def inf_staged(e):
    if "staged " in e.stage:
        return "held", "SetupCopyOEMInf took the INF with its catalog: " + e.stage.strip().splitlines()[-1]
    if "Could not add catalog" in e.stage:
        return "gap", "SetupCopyOEMInf wants the catalog the INF names; the package has none (error 2)"
    return "absent", e.stage.strip().splitlines()[-1] if e.stage.strip() else "no output"


def catalog_added(e):
    shipped = os.path.join(e.out, "package", package.CATALOG)
    added = glob.glob(os.path.join(e.out, "prefix", "drive_c", "windows", "system32", "catroot", "*", package.CATALOG))
    if not added:
        return "absent", "no catalog in the system's catalog store"
    same = open(added[0], "rb").read() == read_bytes(shipped)
    return ("held" if same else "absent"), (f"{package.CATALOG} in the catalog store "
                                            f"({os.path.basename(os.path.dirname(added[0]))})"
                                            + ("" if same else ", but not the package's bytes"))


def catalog_signature(e):
    verified = "signature: 0x00000000 (verified)"
    if verified not in e.catalog:
        found = re.search(r"^signature: (0x[0-9a-f]+)", e.catalog, re.M)
        return "absent", (f"WinVerifyTrust returned {found.group(1)}" if found
                          else (e.catalog.strip().splitlines() or ["no output"])[-1])
    if verified in e.catalog_tampered:
        return "gap", ("Wine's WinVerifyTrust checks no catalog: the package's verifies, and so does a copy with "
                       "a byte of its member list changed")
    return "held", "WinVerifyTrust verified the catalog's signature and refused a copy with a byte changed"


def catalog_members(e):
    listed = dict(re.findall(r"^member (\S+) ([0-9a-f]+)\r?$", e.catalog, re.M))
    if listed:
        expected = {}
        for name in ("zorvport.inf", package.IMAGE):
            expected[name] = catalog.file_digest(name, read_bytes(os.path.join(e.out, "package", name))).hex()
        return ("held" if listed == expected else "absent"), \
            "members read: " + ", ".join(f"{n} {d[:16]}..." for n, d in sorted(listed.items())) \
            + ("" if listed == expected else "; the package's files hash to " + str(expected))
    if 'unhandled object id "1.3.6.1.4.1.311.12.2.3"' in e.catalog and "Corrupted catalog entry?" in e.catalog:
        return "gap", ("Wine's wintrust reads members of version 1 catalogs only: it knows no CAT_MEMBERINFO2 "
                       "(1.3.6.1.4.1.311.12.2.3), takes each member for corrupted and lists none")
    return "absent", "no member listed"


def models_decoration(e):
    if "selected driver:" in e.install_decorated:
        return "held", f"the models for {package.MODELS_DECORATION} were chosen from the package's INF"
    if re.search(r"SetupGetLineCountW \([0-9A-F]+,L\"[^\"]+\.NTamd64\"\) returning -1", e.install_decorated):
        return "gap", (f"Wine's setupapi looks for the models of .NTamd64 alone, not {package.MODELS_DECORATION}: "
                       "the check installed a copy of the INF with the decoration cut to NTamd64")
    return "absent", "the package's INF was not read for the instrument"


def driver_store(e):
    copied = glob.glob(os.path.join(e.out, "prefix", "drive_c", "windows", "system32", "DriverStore", "**",
                                    package.IMAGE), recursive=True)
    if copied:
        return "held", "the image was copied into the driver store"
    if "unknown dirid 13" in e.install:
        image_path = e.keys.get(r"System\CurrentControlSet\Services\zorvport", {}).get("ImagePath", "none")
        return "gap", ("Wine's setupapi knows no DIRID 13 (the driver store): it copied the image to "
                       f"system32\\unknown; the service's ImagePath is {image_path.replace(chr(92) * 2, chr(92))}")
    return "absent", "the image is not in the driver store"


def inf_matches(e):
    chosen = re.search(r'selected driver: rank (0x[0-9a-f]+) manufacturer L"zorvport", desc L"([^"]+)"', e.install)
    values = e.keys.get(e.node) if e.node else None
    if not chosen or not values or values.get("Service") != '"zorvport"':
        return "absent", "the INF was not chosen for the instrument"
    ids = values.get("CompatibleIds", "").split(":", 1)[-1].strip('"').replace("\\\\", "\\")
    return "held", (f"{chosen.group(2)} chosen at rank {chosen.group(1)} (a compatible ID) for {DEVICE}; "
                    f"class {values.get('Class', '').strip(chr(34))}, compatible IDs "
                    + ", ".join(i for i in ids.split("\\0") if i))


def hardware_key(e):
    values = e.keys.get(e.node + "\\Device Parameters") if e.node else None
    if values is None:
        return "absent", "no Device Parameters key"
    wrong = []
    for s in e.settings:
        if s.kind == "dword" and values.get(s.name) != f"dword:{s.default:08x}":
            wrong.append(f"{s.name}={values.get(s.name)}")
    if "PortName" in values:
        wrong.append("PortName written by the INF")
    numbers = sum(1 for s in e.settings if s.kind == "dword")
    return ("held", f"all {numbers} numbers with their defaults, no PortName") if not wrong \
        else ("absent", "; ".join(wrong))


def event_source(e):
    key = r"System\CurrentControlSet\Services\EventLog\System\zorvport"
    values = e.keys.get(key)
    if values and "zorvport.sys" in values.get("EventMessageFile", ""):
        return "held", "EventMessageFile names the image"
    return "gap", "Wine's setupapi applies no event-log section of AddService"


def image_loads(e):
    loaded = re.search(r'Loaded L"[^"]*\\\\zorvport\.sys" at ([0-9A-F]+): native', e.wine)
    if not loaded:
        return "absent", "zorvport.sys not loaded"
    base = int(loaded.group(1), 16)
    return "held", (f"at 0x{base:x}, " + ("relocated from" if base != BUILT_BASE else "at its own base")
                    + f" 0x{BUILT_BASE:x}")


def imported_names(image):
    """{dll (lower case): [names]} from the image's import table."""
    dump = subprocess.run([OBJDUMP, "-p", image], capture_output=True, text=True, check=True).stdout
    imports, dll = {}, None
    for line in dump.splitlines():
        named = re.match(r"^\s*DLL Name: (\S+)", line)
        if named:
            dll = imports.setdefault(named.group(1).lower(), [])
        elif dll is not None and re.match(r"^\s*[0-9a-f]+\s+\d+\s+\S+$", line):
            dll.append(line.split()[-1])
        elif not line.strip():
            dll = None
    return imports


def exported_names(dll):
    dump = subprocess.run([OBJDUMP, "-p", dll], capture_output=True, text=True, check=True).stdout
    table = dump[dump.find("[Ordinal/Name Pointer] Table"):]
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table, re.M))


def imports_resolve(e):
    # Every name the image imports must be exported by Wine's own kernel
    # modules; the load line's absence of errors is not enough, since Wine
    # binds a missing name to a stub that fails only when called.
    image = os.path.join(e.out, "package", package.IMAGE)
    missing, count = [], 0
    for dll, names in imported_names(image).items():
        exports = exported_names(os.path.join(WINE_MODULES, dll))
        count += len(names)
        missing += [f"{dll}!{name}" for name in names if name not in exports]
    # A name bound to one of Wine's stubs aborts the process when called.
    failures = re.findall(r"err:module:[^\n]*zorvport[^\n]*|[^\n]*unimplemented function [^\n]*", e.wine)
    if missing or failures:
        return "absent", "; ".join(failures + missing)
    return "held", f"all {count} imports are exported by Wine's ntoskrnl.exe, hal.dll and usbd.sys"


def driver_entry(e):
    return ("held", "DriverEntry succeeded: \"zorvport frame: loaded\"") if e.trace(r"frame: loaded") \
        else ("absent", "no trace line from DriverEntry")


def after_load(e):
    """What Wine logged once the driver was loaded for the instrument."""
    loaded = e.wine.find("zorvport frame: loaded")
    return e.wine[loaded:] if loaded >= 0 else ""


def own_add_device(e):
    """The call of the driver's AddDevice routine (one inside its image; other
    processes call other drivers' meanwhile): (match, returned status text)."""
    loaded = re.search(r'Loaded L"[^"]*\\zorvport\.sys" at ([0-9A-F]+): native', e.wine)
    if not loaded:
        return None, None
    base, size = int(loaded.group(1), 16), os.path.getsize(os.path.join(e.out, "package", package.IMAGE))
    for call in re.finditer(r"Calling AddDevice routine ([0-9A-F]+)\.\n", e.wine):
        if base <= int(call.group(1), 16) < base + IMAGE_SPAN * size:
            done = re.compile(r".*AddDevice routine " + call.group(1) + r" returned (\w+)\.").search(e.wine, call.end())
            return (call, done) if done else (call, None)
    return None, None


def add_device(e):
    failed = re.search(r'AddDevice failed for driver L"zorvport", status (0x[0-9a-f]+)', e.wine)
    if failed:
        return "absent", f"AddDevice returned {failed.group(1)}"
    call, done = own_add_device(e)
    if not call or not done:
        return "absent", "no AddDevice outcome"
    added = re.search(r"zorvport frame: PnP state 1\b", e.wine[call.end():done.start()])
    if done.group(1) != "0" or not added:
        return "absent", f"AddDevice returned {done.group(1)}" + ("" if added else ", no device added")
    return "held", "AddDevice returned STATUS_SUCCESS with the device attached (\"zorvport frame: PnP state 1\")"


def start_forwarded(e):
    # Wine starts a device without a function driver on its PDO directly, so
    # only a START that reaches the PDO after our AddDevice succeeded was
    # passed down by the driver.
    call, done = own_add_device(e)
    if not done or done.group(1) != "0":
        return "absent", "no AddDevice of the driver succeeded"
    after = e.wine[done.end():]
    pdo_start = re.search(r"wineusb:pdo_pnp device_obj [0-9A-F]+, irp [0-9A-F]+, minor function 0\.", after)
    return ("held", "IRP_MN_START_DEVICE reached the bus driver's PDO through the driver") if pdo_start \
        else ("absent", "no START reached the bus driver after AddDevice")


def descriptors_read(e):
    names = [r["request"] for r in e.requests_after_restart() if r.get("request", "").startswith("GET_DESCRIPTOR")]
    wanted = ["GET_DESCRIPTOR device 0", "GET_DESCRIPTOR configuration 0"]
    if all(w in names for w in wanted):
        return "held", "the emulator answered " + ", ".join(dict.fromkeys(names))
    return "absent", "requests after the restart: " + (", ".join(names) or "none")


def configuration_selected(e):
    # URB_FUNCTION_SELECT_CONFIGURATION is URB type 0 in Wine's bus driver's
    # trace; Wine answers it from the descriptors without wire traffic, and
    # the link asks its first class request only once the pipes are found.
    selected = re.search(r"wineusb:usb_submit_urb type 0\.", after_load(e))
    beyond = e.trace(r"link: (started|start failed, status 0x%08x)" % STATUS_NOT_IMPLEMENTED)
    if selected and beyond:
        return "held", "SELECT_CONFIGURATION reached Wine's bus and the link went on to its class request"
    return "absent", ("no SELECT_CONFIGURATION reached Wine's bus" if not selected
                      else "the link stopped before its class request: " + (e.trace(r"link: ") or "no trace"))


def first_class_request(e):
    classes = [r for r in e.requests_after_restart() if r.get("request", "").startswith("class")]
    if classes:
        return "held", "the instrument received " + classes[0]["request"]
    failed = e.trace(r"link: start failed")
    unhandled = re.search(r"wineusb:usb_submit_urb Unhandled function (0x1b)\.", e.wine)
    if failed and failed.endswith("0x%08x" % STATUS_NOT_IMPLEMENTED) and unhandled:
        return "gap", ("Wine's bus answers no class-interface request (\"Unhandled function 0x1b\"): "
                       "GET_CAPABILITIES failed with STATUS_NOT_IMPLEMENTED and never reached the device")
    return "absent", failed or "the link never asked"


def transfer_mdls(e):
    stubs = len(re.findall(r"fixme:ntoskrnl:MmBuildMdlForNonPagedPool stub", after_load(e)))
    if stubs:
        return "gap", (f"MmBuildMdlForNonPagedPool is a stub (Wine's warning, {stubs} calls): the transfer "
                       "pools' MDLs are left unbuilt for the bulk transfers that would follow")
    return "held", "the transfer pools' MDLs were built"


def dpcs(e):
    if re.search(r"fixme:ntoskrnl:KeInitializeDpc [^\n]*semi-stub", after_load(e)):
        return "gap", "KeInitializeDpc is a semi-stub (Wine's warning): the driver's DPCs are not run as the platform runs them"
    return "held", "the driver's DPCs were initialised without Wine's warning"


def removal(e):
    offset = int(read(os.path.join(e.out, "unplug.offset")).strip() or len(e.wine))
    after = e.wine[offset:]
    gone = re.search(r"wineusb:remove_usb_device Removing device", after)
    # IRP_MN_SURPRISE_REMOVAL (0x17) first, then IRP_MN_REMOVE_DEVICE (2), for the same device.
    removed = re.search(r"send_remove_device_irp Removing device ([0-9A-F]+), code 17\.\n(?:.*\n)*?"
                        r".*send_remove_device_irp Removing device \1, code 2\.", after)
    if not gone or not removed:
        return "absent", "no surprise removal and removal after the instrument was unplugged"
    states = re.findall(r"zorvport frame: PnP state (\d+)", after)
    driver = "; the driver went " + " then ".join(PNP_STATES.get(int(n), n) for n in states) if states else ""
    return "held", "IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE sent" + driver


def unload_after_removal(e):
    offset = int(read(os.path.join(e.out, "unplug.offset")).strip() or len(e.wine))
    if "zorvport frame: unloaded" in e.wine[offset:]:
        return "held", "net stop after the removal unloaded it"
    stop = read(os.path.join(e.out, "pnp-stop.log"))
    if "cannot accept control" in stop:
        return "gap", ("Wine keeps a driver its PnP manager loaded after the last device is removed; "
                       "net stop: \"Service cannot accept control message.\"")
    return "absent", "net stop after the removal: " + (stop.strip().splitlines()[-1] if stop.strip() else "no answer")


def unload(e):
    lines = re.findall(r"zorvport frame: (loaded|unloaded)", e.service)
    if lines == ["loaded", "unloaded"] and "stopped successfully" in e.service:
        return "held", "net start loaded it, net stop unloaded it: \"zorvport frame: unloaded\""
    return "absent", "service start/stop: " + (", ".join(lines) or "no trace lines")


OUTCOMES = [
    ("emulator", emulator),
    ("prefix", prefix),
    ("catalog-signature", catalog_signature),
    ("catalog-members", catalog_members),
    ("inf-staged", inf_staged),
    ("catalog-added", catalog_added),
    ("models-decoration", models_decoration),
    ("inf-matches-device", inf_matches),
    ("driver-store", driver_store),
    ("hardware-key-defaults", hardware_key),
    ("event-source", event_source),
    ("port-name-assigned", port_name),
    ("image-loads-relocated", image_loads),
    ("imports-resolve", imports_resolve),
    ("driver-entry", driver_entry),
    ("add-device", add_device),
    ("start-forwarded", start_forwarded),
    ("descriptors-read", descriptors_read),
    ("configuration-selected", configuration_selected),
    ("first-class-request", first_class_request),
    ("transfer-mdls", transfer_mdls),
    ("dpcs", dpcs),
    ("removal", removal),
    ("unload-after-removal", unload_after_removal),
    ("unload-on-service-stop", unload),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "port-name-key":
        # For check.sh: the hardware key (under HKLM) when it has no "PortName".
        keys = registry(read(sys.argv[2]))
        node = device_node(keys)
        if node and "PortName" not in keys.get(node + "\\Device Parameters", {}):
            print(node + "\\Device Parameters")
        return
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    out, expected_path, settings_path, total_ms = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    expected = {fields[0]: fields[1] for _, fields in package.read_table(expected_path)}
    evidence = Evidence(out, settings_path)
    counts = {"held": 0, "gap": 0, "absent": 0}
    changed = []
    for name, judge in OUTCOMES:
        state, detail = judge(evidence)
        counts[state] += 1
        mark = "" if expected.get(name) == state else f"  CHANGED (expected {expected.get(name, 'nothing')})"
        if mark:
            changed.append(name)
        print(f"  {state:6} {name}: {detail}{mark}")
    slowest = max(evidence.steps.items(), key=lambda item: item[1][1], default=("none", (0, 0)))
    prefix_ms = evidence.steps.get("prefix", (0, 0))[1]
    # The test script's stage line shows the "summary: " line.
    print(f"summary: wine check: {counts['held']} held, {counts['gap']} Wine gaps, {counts['absent']} not reached, "
          f"{len(changed)} changed; {total_ms / 1000:.1f} s including {prefix_ms / 1000:.1f} s for the prefix "
          f"(slowest step {slowest[0]}, {slowest[1][1] / 1000:.1f} s)")
    if changed:
        print(f"wine check: changed from {os.path.basename(expected_path)}: {', '.join(changed)}")
    # Held as expected passes, a gap or an absence as expected is skipped, a change fails.
    held_as_expected = sum(1 for name, _ in OUTCOMES if name not in changed and expected.get(name) == "held")
    print(f"wine: {held_as_expected} passed, {len(changed)} failed, "
          f"{len(OUTCOMES) - held_as_expected - len(changed)} skipped")
    if changed:
        sys.exit(1)


if __name__ == "__main__":
    main()
