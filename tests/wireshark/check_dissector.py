#!/usr/bin/python3
"""The USBTMC dissector on the main job's capture: tshark, with the Lua
dissector loaded, decodes the first query, the request for its answer, the
answer, the instrument's capabilities, the first block's header and the
abort of an answer, each field as the wire holds it.

    check_dissector.py ZORVPORT DISSECTOR.lua
"""
import os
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
]
STATUSES = {"0x01", "0x02", "0x80", "0x81"}  # an abort may find the answer already sent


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


def main():
    tool, dissector = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "main.pcap")
        job = subprocess.run([tool, "run", "--pcap", pcap], capture_output=True, text=True)
        if job.returncode != 0:
            sys.exit("the main job failed:\n" + job.stdout + job.stderr)
        rows = decoded(pcap, dissector)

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

    abort = first(rows, "an abort", usbtmc__request="3")
    expect(abort, "the abort", usbtmc__request__endpoint="0x82")
    frame = int(abort["frame.number"])
    reply = next((row for row in rows if int(row["frame.number"]) > frame and row["usbtmc.response_to"] == "3"), None)
    if reply is None:
        raise AssertionError("no answer to the abort decoded")
    expect(reply, "the abort's answer", usbtmc__response__btag=abort["usbtmc.request.btag"])
    if reply["usbtmc.status"] not in STATUSES:
        raise AssertionError(f"abort status {reply['usbtmc.status']}")
    print(f"ok: dissector: query, answer, capabilities, block and abort decoded from {len(rows)} USBTMC frames")


if __name__ == "__main__":
    main()
