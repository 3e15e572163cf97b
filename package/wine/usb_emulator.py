#!/usr/bin/python3
"""A USB device of the project's own, presented to libusb through umockdev:
the simulated instrument's descriptors (from zorv_descriptors) behind a
usbdevfs node, answering the standard requests and recording every request
it receives.

  LD_PRELOAD=libumockdev-preload.so.0 usb_emulator.py DESCRIPTORS_JSON RECORD_FILE READY_FILE

(The emulator itself runs under umockdev's preload library too: it sends
its uevents through the emulated sysfs.) Creates the umockdev test bed and writes its folder (what UMOCKDEV_DIR must
be for the processes that see the device, with libumockdev-preload.so.0 in
LD_PRELOAD) into READY_FILE. Commands on standard input, one a line:
  plug      the instrument arrives (sysfs device, node, "add" uevent)
  unplug    it leaves ("remove" uevent; its pending transfers fail)
  mark TEXT a line in the record, to tell phases apart
  quit      (or end of input) stop
Every request is a JSON line in RECORD_FILE: the usbdevfs call, and for a
control transfer its setup packet and the answer. Repeated reaps that find
nothing are counted, not recorded.

What it answers: GET_DESCRIPTOR for the device, configuration and string
descriptors; SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE, GET_STATUS and
GET_CONFIGURATION as a device does; any class or vendor request with a stall,
since this is no USBTMC function (the host's simulated bus is where the
instrument answers). Bulk and interrupt IN transfers stay pending until
discarded; bulk OUT transfers are taken whole.
"""
import errno
import json
import struct
import sys
import threading

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import GLib, UMockdev  # noqa: E402


def _ioc(direction, number, size):
    return direction << 30 | size << 16 | ord("U") << 8 | number


NONE, WRITE, READ = 0, 1, 2  # _IOC directions as the kernel names them (_IOW is the caller's write)
URB_SIZE = 56  # struct usbdevfs_urb on x86-64, without iso descriptors
# Its type, endpoint, status, flags, buffer and buffer_length (natural alignment).
URB_LAYOUT = "<BB2xiI4xQi"
IOCTLS = {
    _ioc(READ | WRITE, 0, 24): "CONTROL",
    _ioc(READ, 4, 8): "SETINTERFACE",
    _ioc(READ, 5, 4): "SETCONFIGURATION",
    _ioc(READ, 10, URB_SIZE): "SUBMITURB",
    _ioc(NONE, 11, 0): "DISCARDURB",
    _ioc(WRITE, 12, 8): "REAPURB",
    _ioc(WRITE, 13, 8): "REAPURBNDELAY",
    _ioc(READ, 15, 4): "CLAIMINTERFACE",
    _ioc(READ, 16, 4): "RELEASEINTERFACE",
    _ioc(WRITE, 17, 8): "CONNECTINFO",
    _ioc(READ | WRITE, 18, 16): "IOCTL",
    _ioc(NONE, 20, 0): "RESET",
    _ioc(READ, 21, 4): "CLEAR_HALT",
    _ioc(READ, 26, 4): "GET_CAPABILITIES",
    _ioc(READ, 27, 264): "DISCONNECT_CLAIM",
    _ioc(WRITE, 30, 4): "DROP_PRIVILEGES",
    _ioc(NONE, 31, 0): "GET_SPEED",
}
URB_TYPES = {0: "iso", 1: "interrupt", 2: "control", 3: "bulk"}
URB_CONTROL = 2
# USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM: whole transfers.
CAPABILITIES = 0x01 | 0x04
USB_SPEED = {"full": 2, "high": 3}  # enum usb_device_speed
GET_STATUS, CLEAR_FEATURE, GET_DESCRIPTOR, GET_CONFIGURATION, SET_CONFIGURATION, SET_INTERFACE = 0, 1, 6, 8, 9, 11
REQUEST_NAMES = {GET_STATUS: "GET_STATUS", CLEAR_FEATURE: "CLEAR_FEATURE", GET_DESCRIPTOR: "GET_DESCRIPTOR",
                 GET_CONFIGURATION: "GET_CONFIGURATION", SET_CONFIGURATION: "SET_CONFIGURATION",
                 SET_INTERFACE: "SET_INTERFACE", 3: "SET_FEATURE", 10: "GET_INTERFACE"}
DESCRIPTOR_NAMES = {1: "device", 2: "configuration", 3: "string"}
# USBTMC and USB488 class requests by number, named in the record.
TMC_REQUESTS = {1: "INITIATE_ABORT_BULK_OUT", 2: "CHECK_ABORT_BULK_OUT_STATUS", 3: "INITIATE_ABORT_BULK_IN",
                4: "CHECK_ABORT_BULK_IN_STATUS", 5: "INITIATE_CLEAR", 6: "CHECK_CLEAR_STATUS",
                7: "GET_CAPABILITIES", 64: "INDICATOR_PULSE", 128: "READ_STATUS_BYTE"}
SYSFS_NAME = "usb1/1-1"
USB_DEVICE_MAJOR = 189
BUS, ADDRESS = 1, 2


class Instrument:
    """The standard requests of the default control pipe, answered from the descriptors."""

    def __init__(self, descriptors):
        self.speed = descriptors["speed"]
        self.device = bytes.fromhex(descriptors["device"])
        self.configuration = bytes.fromhex(descriptors["configuration"])
        self.strings = {int(k): bytes.fromhex(v) for k, v in descriptors["strings"].items()}
        self.configuration_value = 0

    def control(self, setup, out_data):
        """(answer bytes, None) or (None, errno) for a stall."""
        request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
        if request_type & 0x60:
            return None, errno.EPIPE
        if request == GET_DESCRIPTOR and request_type == 0x80:
            kind, number = value >> 8, value & 0xFF
            data = {1: self.device if number == 0 else None,
                    2: self.configuration if number == 0 else None,
                    3: self.strings.get(number)}.get(kind)
            return (data[:length], None) if data is not None else (None, errno.EPIPE)
        if request == GET_STATUS and request_type & 0x80:
            return b"\0\0"[:length], None
        if request == GET_CONFIGURATION and request_type == 0x80:
            return bytes([self.configuration_value])[:length], None
        if request == SET_CONFIGURATION and request_type == 0:
            self.configuration_value = value & 0xFF
            return b"", None
        if request in (SET_INTERFACE, CLEAR_FEATURE) and not request_type & 0x80:
            return b"", None
        return None, errno.EPIPE

    def sysfs_record(self):
        """The device in umockdev's record format: sysfs attributes (the
        descriptors libusb reads first among them), udev properties, node."""
        node = f"bus/usb/{BUS:03d}/{ADDRESS:03d}"
        return "\n".join([
            f"P: /devices/{SYSFS_NAME}",
            f"N: {node}",
            f"E: DEVNAME=/dev/{node}",
            "E: DEVTYPE=usb_device",
            "E: SUBSYSTEM=usb",
            f"E: BUSNUM={BUS:03d}",
            f"E: DEVNUM={ADDRESS:03d}",
            # Text attributes end with a line break, as the kernel's do.
            f"A: busnum={BUS}\\n",
            f"A: devnum={ADDRESS}\\n",
            f"A: dev={USB_DEVICE_MAJOR}:{ADDRESS - 1}\\n",
            f"A: speed={ {'full': 12, 'high': 480}[self.speed] }\\n",
            "A: bConfigurationValue=1\\n",
            "A: bNumConfigurations=1\\n",
            f"A: idVendor={self.device[8:10][::-1].hex()}\\n",
            f"A: idProduct={self.device[10:12][::-1].hex()}\\n",
            f"H: descriptors={(self.device + self.configuration).hex()}",
        ]) + "\n"


def describe_setup(setup):
    request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
    kind = (request_type >> 5) & 3
    if kind == 0:
        name = REQUEST_NAMES.get(request, f"standard {request}")
        if request == GET_DESCRIPTOR:
            name += f" {DESCRIPTOR_NAMES.get(value >> 8, value >> 8)} {value & 0xFF}"
    elif kind == 1:
        name = "class " + TMC_REQUESTS.get(request, str(request))
    else:
        name = f"vendor {request}"
    return {"request": name, "bmRequestType": request_type, "bRequest": request, "wValue": value,
            "wIndex": index, "wLength": length}


class Emulator(UMockdev.IoctlBase):
    def __init__(self, instrument, record):
        super().__init__()
        self.instrument = instrument
        self.record = record
        self.lock = threading.Lock()
        self.pending = {}    # the urb's address in the client -> (urb data, buffer data)
        self.completed = []  # (urb data, status, actual length, (offset, IN bytes) or None, buffer data)
        self.empty_reaps = 0
        self.plugged = False

    def log(self, entry):
        self.record.write(json.dumps(entry) + "\n")
        self.record.flush()

    def do_handle_ioctl(self, client):
        request = client.get_request()
        name = IOCTLS.get(request)
        arg = client.get_arg()
        handler = getattr(self, "on_" + name.lower(), None) if name else None
        if handler is None:
            self.log({"call": name or f"ioctl 0x{request:x}", "result": "ENOTTY"})
            client.complete(-1, errno.ENOTTY)
            return True
        with self.lock:
            result, error = handler(arg)
        client.complete(result, error)
        return True

    # ------------------------------------------------------------ usbdevfs calls
    # The argument holds the ioctl's third argument; a structure it points at
    # is reached with resolve (and written back when the call completes).
    def on_get_capabilities(self, arg):
        arg.resolve(0, 4).update(0, struct.pack("<I", CAPABILITIES))
        self.log({"call": "GET_CAPABILITIES"})
        return 0, 0

    def on_connectinfo(self, arg):
        arg.resolve(0, 8).update(0, struct.pack("<IB3x", ADDRESS, 0))
        self.log({"call": "CONNECTINFO"})
        return 0, 0

    def on_get_speed(self, arg):
        self.log({"call": "GET_SPEED"})
        return USB_SPEED[self.instrument.speed], 0

    def simple(self, name, arg, field="value"):
        (value,) = struct.unpack_from("<I", arg.resolve(0, 4).retrieve())
        self.log({"call": name, field: value})
        return 0, 0

    def on_claiminterface(self, arg):
        return self.simple("CLAIMINTERFACE", arg, "interface")

    def on_releaseinterface(self, arg):
        return self.simple("RELEASEINTERFACE", arg, "interface")

    def on_setconfiguration(self, arg):
        (value,) = struct.unpack_from("<i", arg.resolve(0, 4).retrieve())
        self.instrument.configuration_value = max(value, 0)
        self.log({"call": "SETCONFIGURATION", "value": value})
        return 0, 0

    def on_setinterface(self, arg):
        interface, alternate = struct.unpack_from("<II", arg.resolve(0, 8).retrieve())
        self.log({"call": "SETINTERFACE", "interface": interface, "alternate": alternate})
        return 0, 0

    def on_clear_halt(self, arg):
        return self.simple("CLEAR_HALT", arg, "endpoint")

    def on_reset(self, arg):
        self.log({"call": "RESET"})
        return 0, 0

    def on_control(self, arg):
        transfer = arg.resolve(0, 24)
        raw = transfer.retrieve()
        setup = raw[:8]
        entry = {"call": "CONTROL", **describe_setup(setup)}
        (length,) = struct.unpack_from("<H", setup, 6)
        buffer = transfer.resolve(16, length) if length else None
        out_data = buffer.retrieve() if buffer and not setup[0] & 0x80 else b""
        answer, error = self.instrument.control(setup, out_data) if self.plugged else (None, errno.ENODEV)
        if error:
            self.log({**entry, "result": errno.errorcode[error]})
            return -1, error
        if answer and buffer:
            buffer.update(0, answer)
        self.log({**entry, "result": len(answer)})
        return len(answer), 0

    def on_submiturb(self, arg):
        (address,) = struct.unpack("<Q", arg.retrieve())
        urb = arg.resolve(0, URB_SIZE)
        raw = urb.retrieve()
        kind, endpoint, _, _, _, length = struct.unpack_from(URB_LAYOUT, raw)
        if not self.plugged:
            self.log({"call": "SUBMITURB", "result": "ENODEV"})
            return -1, errno.ENODEV
        buffer = urb.resolve(16, length) if length else None
        entry = {"call": "SUBMITURB", "type": URB_TYPES.get(kind, kind), "endpoint": endpoint, "length": length}
        if kind == URB_CONTROL:
            data = buffer.retrieve()
            setup = data[:8]
            entry.update(describe_setup(setup))
            answer, error = self.instrument.control(setup, data[8:])
            if error:
                entry["result"] = errno.errorcode[error]
                self.completed.append((urb, -error, 0, None, buffer))
            else:
                entry["result"] = len(answer)
                self.completed.append((urb, 0, len(answer), (8, answer) if setup[0] & 0x80 else None, buffer))
        elif endpoint & 0x80:
            # Nothing answers the instrument's IN pipes here: pending until discarded.
            self.pending[address] = (urb, buffer)
        else:
            self.completed.append((urb, 0, length, None, buffer))
        self.log(entry)
        return 0, 0

    def on_discardurb(self, arg):
        (address,) = struct.unpack("<Q", arg.retrieve())
        held = self.pending.pop(address, None)
        self.log({"call": "DISCARDURB", "found": held is not None})
        if held is None:
            return -1, errno.EINVAL
        self.completed.append((held[0], -errno.ENOENT, 0, None, held[1]))
        return 0, 0

    def reap(self, arg, name):
        if not self.completed:
            self.empty_reaps += 1
            return -1, errno.ENODEV if not self.plugged and not self.pending else errno.EAGAIN
        urb, status, actual, in_data, buffer = self.completed.pop(0)
        urb.update(4, struct.pack("<i", status))
        urb.update(28, struct.pack("<i", actual))
        if in_data and buffer:
            buffer.update(in_data[0], in_data[1])
        arg.resolve(0, 8).set_ptr(0, urb)
        return 0, 0

    def on_reapurb(self, arg):
        return self.reap(arg, "REAPURB")

    def on_reapurbndelay(self, arg):
        return self.reap(arg, "REAPURBNDELAY")

    def unplug(self):
        with self.lock:
            self.plugged = False
            for urb, buffer in self.pending.values():
                self.completed.append((urb, -errno.ENODEV, 0, None, buffer))
            self.pending.clear()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    instrument = Instrument(json.load(open(sys.argv[1])))
    record = open(sys.argv[2], "w")
    testbed = UMockdev.Testbed.new()
    emulator = Emulator(instrument, record)
    node = f"/dev/bus/usb/{BUS:03d}/{ADDRESS:03d}"
    with open(sys.argv[3], "w") as ready:
        ready.write(testbed.get_root_dir() + "\n")

    loop = GLib.MainLoop()
    syspath = []

    def command_reader():
        for line in sys.stdin:
            command = line.strip()
            if command == "plug" and not syspath:
                GLib.idle_add(plug)
            elif command == "unplug" and syspath:
                GLib.idle_add(unplug)
            elif command.startswith("mark "):
                GLib.idle_add(emulator.log, {"event": "mark", "text": command[5:]})
            elif command == "quit":
                break
        GLib.idle_add(loop.quit)

    def plug():
        # The calls are answered before the device exists: adding it may
        # announce it at once, and a client that opens the node first must
        # not reach an unattached one.
        emulator.plugged = True
        testbed.attach_ioctl(node, emulator)
        testbed.add_from_string(instrument.sysfs_record())
        path = f"/sys/devices/{SYSFS_NAME}"
        syspath.append(path)
        testbed.uevent(path, "add")
        emulator.log({"event": "plugged", "node": node})
        return False

    def unplug():
        emulator.unplug()
        testbed.uevent(syspath[0], "remove")
        testbed.detach_ioctl(node)
        testbed.remove_device(syspath.pop())
        emulator.log({"event": "unplugged"})
        return False

    threading.Thread(target=command_reader, daemon=True).start()
    loop.run()
    emulator.log({"event": "stopped", "empty_reaps": emulator.empty_reaps})
    record.close()


if __name__ == "__main__":
    main()
