#!/usr/bin/python3
"""The USBTMC dissector on the main job's capture: tshark, with the Lua
dissector loaded, decodes the first query, the request for its answer, the
answer, the instrument's capabilities and the first block's header, each
field as the wire holds it. Then the same capture's enumeration with
transfers the main job does not make appended (INITIATE_CLEAR and its
status, READ_STATUS_BYTE with its interrupt-IN notification, the abort of an
answer with INITIATE_ABORT_BULK_IN and CHECK_ABORT_BULK_IN_STATUS, an answer
split over two bulk-IN transfers), decoded the same way.

    check_dissector.py ZORVPORT DISSECTOR.lua
"""
import os
import struct
import subprocess
import sys
import tempfile

IDENTITY = "Zorvsim,USB488 Simulated Instrument,ZS000001,1.0"
FIELDS = [
    "frame.number", "usb.endpoint_address", "usbtmc.msgid", "usbtmc.btag", "usbtmc.btag_inverse",
    "usbtmc.transfer_size", "usbtmc.attributes.eom", "usbtmc.attributes.termchar_enabled",
    "usbtmc.payload_text", "usbtmc.padding", "usbtmc.request", "usbtmc.request.btag",
    "usbtmc.request.endpoint", "usbtmc.status", "usbtmc.response.btag", "usbtmc.response_to",
    "usbtmc.bcd_usbtmc", "usbtmc.bcd_usb488", "usbtmc.usb488_device_capabilities.scpi",
    "usbtmc.clear.fifo", "usbtmc.abort_in.fifo", "usbtmc.nbytes", "usbtmc.status_byte", "usbtmc.notify1",
    "usbtmc.notify2", "usbtmc.continuation",
]
PCAP_HEADER = struct.Struct("<IHHiIII")
RECORD = struct.Struct("<IIII")
USBMON = struct.Struct("<QBBBBHbbqiiII8siiII")  # the Linux kernel's struct usbmon_packet
CONTROL, INTERRUPT, BULK = 2, 1, 3
IN_PROGRESS = -115
SET_CONFIGURATION = 9


def decoded(pcap, dissector):
    command = ["tshark", "-X", "lua_script:" + dissector, "-r", pcap, "-Y", "usbtmc", "-T", "fields",
               "-E", "separator=\t", "-E", "occurrence=f"]
    for field in FIELDS:
        command += ["-e", field]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return [dict(zip(FIELDS, line.split("\t"))) for line in out.splitlines()]


def first(rows, what, **expected):
    for row in rows:
        if all(row[key.replace("__", ".")] == value for key, value in expected.items()):
            return row
    raise AssertionError(f"no frame decoded as {what}: {expected}")


def expect(row, what, **expected):
    for key, value in expected.items():
        field = key.replace("__", ".")
        if row[field] != value:
            raise AssertionError(f"{what} (frame {row['frame.number']}): {field} is {row[field]!r}, not {value!r}")


def enumeration(pcap):
    """The capture's file header and its records up to the SET_CONFIGURATION answer, and the device's address."""
    with open(pcap, "rb") as capture:
        data = capture.read()
    kept, at, request = [data[:PCAP_HEADER.size]], PCAP_HEADER.size, None
    while at < len(data):
        _, _, captured, _ = RECORD.unpack_from(data, at)
        _, stage, kind, _, device, bus, _, _, _, _, _, _, _, setup, _, _, _, _ = USBMON.unpack_from(
            data, at + RECORD.size)
        kept.append(data[at:at + RECORD.size + captured])
        at += RECORD.size + captured
        if kind == CONTROL and stage == ord("S"):
            request = setup[1]
        elif kind == CONTROL and request == SET_CONFIGURATION:
            return kept, device, bus
    raise AssertionError("no SET_CONFIGURATION in the main job's capture")


def record(urb, stage, kind, endpoint, device, bus, setup=None, data=b"", length=None):
    submitted = stage == "S"
    inbound = endpoint & 0x80
    header = USBMON.pack(urb, ord(stage), kind, endpoint, device, bus, 0 if setup else ord("-"),
                         0 if data else ord("<" if inbound else ">"), 1704067300, urb, IN_PROGRESS if submitted
                         else 0, len(data) if length is None else length, len(data), setup or bytes(8), 0, 0,
                         0x200 if inbound else 0, 0)
    return RECORD.pack(1704067300, urb, len(header) + len(data), len(header) + len(data)) + header + data


def control_in(urb, device, bus, recipient, request, value, index, answer):
    setup = struct.pack("<BBHHH", 0xA0 | recipient, request, value, index, len(answer))
    return [record(urb, "S", CONTROL, 0x80, device, bus, setup=setup, length=len(answer)),
            record(urb, "C", CONTROL, 0x80, device, bus, data=answer)]


def appended(source, pcap):
    records, device, bus = enumeration(source)
    interface, endpoint = 1, 2
    records += control_in(1001, device, bus, interface, 5, 0, 0, b"\x01")  # INITIATE_CLEAR
    records += control_in(1002, device, bus, interface, 6, 0, 0, b"\x02\x01")  # CHECK_CLEAR_STATUS: pending
    records += control_in(1003, device, bus, interface, 128, 0x05, 0, b"\x01\x05\x00")  # READ_STATUS_BYTE
    records.append(record(1004, "C", INTERRUPT, 0x83, device, bus, data=b"\x85\x50"))
    records += control_in(1008, device, bus, endpoint, 3, 7, 0x82, b"\x01\x07")  # INITIATE_ABORT_BULK_IN, bTag 7
    records += control_in(1005, device, bus, endpoint, 4, 0, 0x82, b"\x01\x00\x00\x00\x10\x00\x00\x00")
    # An answer of 98 bytes in a 64-byte transfer and one of 48 (46 and 2 of padding).
    header = struct.pack("<BBBBIB3x", 2, 9, 0xF6, 0, 98, 1)
    payload = bytes(range(32, 32 + 98))
    records.append(record(1006, "C", BULK, 0x82, device, bus, data=header + payload[:52]))
    records.append(record(1007, "C", BULK, 0x82, device, bus, data=payload[52:] + b"\x00\x00"))
    with open(pcap, "wb") as out:
        out.write(b"".join(records))


def check_appended(rows):
    clear = first(rows, "INITIATE_CLEAR's answer", usbtmc__response_to="5")
    expect(clear, "INITIATE_CLEAR's answer", usbtmc__status="0x01")
    status = first(rows, "CHECK_CLEAR_STATUS's answer", usbtmc__response_to="6")
    expect(status, "CHECK_CLEAR_STATUS's answer", usbtmc__status="0x02", usbtmc__clear__fifo="1")
    read = first(rows, "READ_STATUS_BYTE", usbtmc__request="128")
    expect(read, "READ_STATUS_BYTE", usbtmc__request__btag="5")
    answer = first(rows, "READ_STATUS_BYTE's answer", usbtmc__response_to="128")
    expect(answer, "READ_STATUS_BYTE's answer", usbtmc__status="0x01", usbtmc__response__btag="5",
           usbtmc__status_byte="0x00")
    notify = first(rows, "the notification", usbtmc__notify1="0x85")
    expect(notify, "the notification", usbtmc__notify2="0x50")
    initiate = first(rows, "an abort", usbtmc__request="3")
    expect(initiate, "the abort", usbtmc__request__endpoint="0x82", usbtmc__request__btag="7")
    reply = first(rows, "the abort's answer", usbtmc__response_to="3")
    expect(reply, "the abort's answer", usbtmc__status="0x01", usbtmc__response__btag="7")
    abort = first(rows, "CHECK_ABORT_BULK_IN_STATUS's answer", usbtmc__response_to="4")
    expect(abort, "CHECK_ABORT_BULK_IN_STATUS's answer", usbtmc__status="0x01", usbtmc__abort_in__fifo="0",
           usbtmc__nbytes="16")
    split = first(rows, "the answer's first part", usbtmc__btag="9")
    expect(split, "the answer's first part", usbtmc__transfer_size="98", usbtmc__attributes__eom="1",
           usbtmc__padding="")
    rest = rows[rows.index(split) + 1]
    expect(rest, "the answer's second part", usbtmc__msgid="", usbtmc__padding="0000",
           usbtmc__continuation=bytes(range(32 + 52, 32 + 98)).hex())


def main():
    tool, dissector = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "main.pcap")
        job = subprocess.run([tool, "run", "--pcap", pcap], capture_output=True, text=True)
        if job.returncode != 0:
            sys.exit("the main job failed:\n" + job.stdout + job.stderr)
        rows = decoded(pcap, dissector)
        more = os.path.join(work, "appended.pcap")
        appended(pcap, more)
        more_rows = decoded(more, dissector)

    query = first(rows, "the query", usbtmc__payload_text="*IDN?\\n")
    btag = int(query["usbtmc.btag"])
    expect(query, "the query", usb__endpoint_address="0x01", usbtmc__msgid="1",
           usbtmc__btag_inverse=f"0x{255 - btag:02x}", usbtmc__transfer_size="6", usbtmc__attributes__eom="1",
           usbtmc__padding="0000")
    ask = first(rows, "the request for the answer", usbtmc__msgid="2", usb__endpoint_address="0x01",
                usbtmc__btag=str(btag + 1))
    expect(ask, "the request for the answer", usbtmc__attributes__termchar_enabled="0")
    answer = first(rows, "the answer", usb__endpoint_address="0x82", usbtmc__btag=str(btag + 1))
    expect(answer, "the answer", usbtmc__msgid="2", usbtmc__transfer_size=str(len(IDENTITY) + 1),
           usbtmc__attributes__eom="1", usbtmc__payload_text=IDENTITY + "\\n", usbtmc__padding="000000")
    if int(answer["frame.number"]) < int(ask["frame.number"]):
        raise AssertionError("the answer comes before its request")

    capabilities = first(rows, "the capabilities", usbtmc__response_to="7")
    expect(capabilities, "the capabilities", usbtmc__status="0x01", usbtmc__bcd_usbtmc="0x0100",
           usbtmc__bcd_usb488="0x0100", usbtmc__usb488_device_capabilities__scpi="1")

    block = first(rows, "the block's first transfer", usb__endpoint_address="0x82", usbtmc__btag=str(btag + 3))
    expect(block, "the block's first transfer", usbtmc__msgid="2", usbtmc__attributes__eom="0")
    if not block["usbtmc.payload_text"].startswith("#6200000"):
        raise AssertionError(f"block payload {block['usbtmc.payload_text'][:20]!r}")

    print(f"ok: dissector: query, answer, capabilities and block decoded from {len(rows)} USBTMC frames")
    check_appended(more_rows)
    print("ok: dissector: clear, status byte, notification, abort status and a split answer decoded")


if __name__ == "__main__":
    main()
