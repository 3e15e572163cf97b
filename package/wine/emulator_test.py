#!/usr/bin/python3
"""The USB emulator on its own, before Wine meets it: a client process opens
the emulated node and makes the usbdevfs calls libusb makes, so that a fault
of the emulator is not taken for one of Wine's.

  LD_PRELOAD=libumockdev-preload.so.0 emulator_test.py DESCRIPTORS_JSON
"""
import json
import os
import subprocess
import sys
import threading

import usb_emulator as emulator
from gi.repository import GLib, UMockdev

# Runs in the client: each case prints one JSON line of what it saw.
CLIENT = r'''
import ctypes, json, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(sys.argv[1], os.O_RDWR)
URB = "<BB2xiI4xQi"

def ioctl(request, argument):
    result = libc.ioctl(fd, ctypes.c_ulong(request), ctypes.c_void_p(argument))
    return result, ctypes.get_errno() if result < 0 else 0

def submit(kind, endpoint, buffer):
    urb = ctypes.create_string_buffer(56)
    struct.pack_into(URB, urb, 0, kind, endpoint, 0, 0, ctypes.addressof(buffer), len(buffer))
    return urb, ioctl(0x8038550A, ctypes.addressof(urb))

def reap():
    slot = ctypes.c_void_p(0)
    return slot, ioctl(0x4008550D, ctypes.addressof(slot))

def control(request_type, request, value, index, length):
    buffer = ctypes.create_string_buffer(8 + length)
    struct.pack_into("<BBHHH", buffer, 0, request_type, request, value, index, length)
    urb, submitted = submit(2, 0, buffer)
    slot, reaped = reap()
    return {"submitted": submitted[0], "reaped": reaped[0], "same": slot.value == ctypes.addressof(urb),
            "status": struct.unpack_from("<i", urb, 4)[0], "actual": struct.unpack_from("<i", urb, 28)[0],
            "data": buffer.raw[8:8 + max(0, struct.unpack_from("<i", urb, 28)[0])].hex()}

caps = ctypes.c_uint32(0)
print(json.dumps({"case": "capabilities", "result": ioctl(0x8004551A, ctypes.addressof(caps))[0], "value": caps.value}))
print(json.dumps({"case": "device", **control(0x80, 6, 0x0100, 0, 18)}))
print(json.dumps({"case": "configuration header", **control(0x80, 6, 0x0200, 0, 9)}))
print(json.dumps({"case": "serial number", **control(0x80, 6, 0x0303, 0x0409, 255)}))
print(json.dumps({"case": "class request", **control(0xA1, 7, 0, 0, 24)}))
data = ctypes.create_string_buffer(64)
urb, submitted = submit(3, 0x82, data)
slot, nothing = reap()
discarded = ioctl(0x550B, ctypes.addressof(urb))
slot, reaped = reap()
print(json.dumps({"case": "bulk in", "submitted": submitted[0], "empty reap": nothing[1], "discarded": discarded[0],
                  "same": slot.value == ctypes.addressof(urb), "status": struct.unpack_from("<i", urb, 4)[0]}))
print(json.dumps({"case": "unknown call", "errno": ioctl(0x40045599, ctypes.addressof(caps))[1]}))
'''

ENOENT, EPIPE, EAGAIN, ENOTTY = 2, 32, 11, 25


def expectations(instrument):
    configuration = instrument.configuration
    serial = instrument.strings[3]
    return {
        "capabilities": {"result": 0, "value": emulator.CAPABILITIES},
        "device": {"submitted": 0, "reaped": 0, "same": True, "status": 0, "actual": 18,
                   "data": instrument.device.hex()},
        "configuration header": {"status": 0, "actual": 9, "data": configuration[:9].hex()},
        "serial number": {"status": 0, "actual": len(serial), "data": serial.hex()},
        "class request": {"submitted": 0, "same": True, "status": -EPIPE, "actual": 0},
        "bulk in": {"submitted": 0, "empty reap": EAGAIN, "discarded": 0, "same": True, "status": -ENOENT},
        "unknown call": {"errno": ENOTTY},
    }


def main():
    instrument = emulator.Instrument(json.load(open(sys.argv[1])))
    testbed = UMockdev.Testbed.new()
    node = f"/dev/bus/usb/{emulator.BUS:03d}/{emulator.ADDRESS:03d}"
    device = emulator.Emulator(instrument, open(os.devnull, "w"))
    device.plugged = True
    testbed.attach_ioctl(node, device)
    testbed.add_from_string(instrument.sysfs_record())

    loop = GLib.MainLoop()
    outcome = {}

    def client():
        try:
            outcome["run"] = subprocess.run([sys.executable, "-c", CLIENT, node], capture_output=True, text=True,
                                            timeout=30, env=dict(os.environ, UMOCKDEV_DIR=testbed.get_root_dir()))
        finally:
            GLib.idle_add(loop.quit)

    threading.Thread(target=client, daemon=True).start()
    loop.run()
    run = outcome.get("run")
    seen = {}
    for line in (run.stdout if run else "").splitlines():
        entry = json.loads(line)
        seen[entry.pop("case")] = entry
    passed = failed = 0
    for case, wanted in expectations(instrument).items():
        got = seen.get(case, {})
        wrong = {k: got.get(k) for k, v in wanted.items() if got.get(k) != v}
        if wrong:
            failed += 1
            print(f"  FAILED {case}: got {wrong}, expected { {k: wanted[k] for k in wrong} }")
        else:
            passed += 1
    if run and run.stderr.strip():
        print(run.stderr.strip())
    print(f"emulator: {passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
