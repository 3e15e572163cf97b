#!/usr/bin/python3
"""The INF rules against INFs that break them: the package's INF holds to
every rule, and each row's INF, the package's with one fault put in, fails
the rule it breaks.

  inf_rules_test.py INF     INF: the package's, as the build made it
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "package"))
import inf_rules  # noqa: E402
import package  # noqa: E402

LONG = "x" * 300


def sub(pattern, replacement):
    """A fault: the first match of PATTERN (a regex over lines) replaced."""
    return lambda text: re.sub(pattern, replacement, text, count=1, flags=re.M)


# rule, the fault, how the package's INF gets it
CASES = [
    ("signature", "a Windows 95 signature", sub(r'^Signature\s*=.*$', 'Signature = "$Chicago$"')),
    ("ports-class", "another class", sub(r"^Class\s*=\s*Ports$", "Class = Net")),
    ("ports-class", "the ports class's name with another class's GUID",
     sub(r"^ClassGuid\s*=.*$", "ClassGuid = {4d36e972-e325-11ce-bfc1-08002be10318}")),
    ("provider", "no Provider", sub(r"^Provider\s*=.*\n", "")),
    ("driver-ver", "a version other than the image's", sub(r"^(DriverVer\s*=\s*[^,]*),.*$", r"\g<1>,9.9.9.9")),
    ("driver-ver", "no date", sub(r"^(DriverVer\s*=\s*)[^,]*,", r"\g<1>")),
    ("catalog-file", "no CatalogFile", sub(r"^CatalogFile\s*=.*\n", "")),
    ("pnp-lockdown", "PnpLockdown off", sub(r"^PnpLockdown\s*=.*$", "PnpLockdown = 0")),
    ("models-decorated", "models for every system (no build number)",
     lambda t: t.replace(package.MODELS_DECORATION, "NTamd64")),
    ("models-decorated", "models for 32-bit x86", lambda t: t.replace(package.MODELS_DECORATION, "NTx86.10.0...16299")),
    ("sections-exist", "the hardware key's AddReg section missing",
     sub(r"^\[Zorvport_HW_AddReg\]$", "[Zorvport_HW_AddReg_Old]")),
    ("sections-exist", "the service's event-log section missing", sub(r"^\[Zorvport_EventLog\]$", "[Zorvport_Log]")),
    ("strings-defined", "a string used but not defined", sub(r"^DiskName\s*=.*\n", "")),
    ("source-disks", "the image on a disk the INF does not name", sub(r"^zorvport\.sys\s*=\s*1$", "zorvport.sys = 2")),
    ("driver-store", "files copied to System32\\drivers", sub(r"^DefaultDestDir\s*=.*$", "DefaultDestDir = 12")),
    ("service-binary", "the service started from System32\\drivers",
     sub(r"^(ServiceBinary\s*=\s*)%13%", r"\g<1>%12%")),
    ("service-binary", "the service not the device's function driver",
     sub(r"^(AddService\s*=\s*zorvport,\s*)0x00000002", r"\g<1>0x00000000")),
    ("no-port-name", "PortName written into the hardware key",
     sub(r"^(\[Zorvport_HW_AddReg\]\n)", '\\g<1>HKR,,"PortName",0x00000000,"COM9"\n')),
    ("lengths", "a section name of 300 characters", lambda t: t.replace("Zorvport_CopyFiles", LONG)),
    ("lengths", "a string of 5000 characters", sub(r'^(ServiceDesc\s*=\s*)".*"$', '\\g<1>"' + "y" * 5000 + '"')),
]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="ascii") as f:
        good = f.read()
    version, _ = package.read_version()
    failures = []
    broken = [(name, problems) for name, _, problems in inf_rules.check(good, version) if problems]
    if broken:
        failures.append(f"the package's INF breaks {', '.join(name for name, _ in broken)}: {broken}")
    for rule, fault, change in CASES:
        bad = change(good)
        results = {name: problems for name, _, problems in inf_rules.check(bad, version)}
        if bad == good:
            failures.append(f"{rule} ({fault}): the fault did not apply to the INF")
        elif not results[rule]:
            failures.append(f"{rule} ({fault}): the INF with the fault passes the rule")
        else:
            print(f"  ok: {rule}: {fault} fails it: {results[rule][0][:150]}")
    missing = {name for name, _, _ in inf_rules.RULES} - {rule for rule, _, _ in CASES}
    if missing:
        failures.append(f"rules without a bad INF: {', '.join(sorted(missing))}")
    for failure in failures:
        print(f"  FAILED: {failure}")
    print(f"inf rules: {len(CASES) + 1 - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
