"""Linux serial clients against the zorvport bridge's pseudo-terminal.

pyserial queries the identity with readline and a time-out, reads a 1 MB
binary block byte for byte against the instrument's pattern, changes the
line settings, flushes, and closes and reopens the tty; PyVISA with
pyvisa-py queries the identity on an ASRL resource at the bridge's path.

usage: /usr/bin/python3 serial_clients.py TTY
"""
import sys
import termios
import time

import serial

IDENTITY = b"Zorvsim,USB488 Simulated Instrument,"
BLOCK_BYTES = 1000000
SEED = 1  # the simulated instrument's default


def mix_word(seed, index):
    """The instrument's block pattern: splitmix64's finaliser over the word index."""
    mask = (1 << 64) - 1
    x = (seed + (index + 1) * 0x9E3779B97F4A7C15) & mask
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & mask
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & mask
    return x ^ (x >> 31)


def block_pattern(seed, size):
    words = (size + 7) // 8
    data = b"".join(mix_word(seed, i).to_bytes(8, "little") for i in range(words))
    return data[:size]


def check(condition, what):
    if not condition:
        print("FAILED: " + what, file=sys.stderr)
        sys.exit(1)
    print("ok: " + what)


def read_exactly(port, size):
    data = bytearray()
    deadline = time.monotonic() + 30
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(size - len(data))
    return bytes(data)


def pyserial(tty):
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        port.write(b"*IDN?\n")
        answer = port.readline()
        check(answer.startswith(IDENTITY) and answer.endswith(b"\n"), "pyserial: *IDN? answered: %r" % answer)

        started = time.monotonic()
        port.write(b"DATA:BLOC? %d\n" % BLOCK_BYTES)
        header = read_exactly(port, 2)
        check(header[:1] == b"#", "pyserial: a definite-length block starts: %r" % header)
        digits = int(header[1:2])
        length = int(read_exactly(port, digits))
        check(length == BLOCK_BYTES, "pyserial: the block's length is %d" % length)
        data = read_exactly(port, length + 1)
        seconds = time.monotonic() - started
        check(data[:-1] == block_pattern(SEED, BLOCK_BYTES) and data[-1:] == b"\n",
              "pyserial: 1 MB block byte-exact (%.2f s, %.1f MB/s)" % (seconds, BLOCK_BYTES / seconds / 1e6))

        # Line settings a client changes (character size and parity only
        # where the kernel's pseudo-terminal takes them), and a flush of
        # both directions.
        port.baudrate = 9600
        port.stopbits = serial.STOPBITS_TWO
        try:
            port.bytesize = serial.SEVENBITS
            port.parity = serial.PARITY_EVEN
        except (serial.SerialException, OSError, termios.error) as refused:
            print("note: this kernel's pseudo-terminal refuses 7E: %s" % refused)
            port._bytesize, port._parity = serial.EIGHTBITS, serial.PARITY_NONE
            port.bytesize = serial.EIGHTBITS
        port.reset_input_buffer()
        port.reset_output_buffer()
        port.write(b"SYST:ERR?\n")
        answer = port.readline()
        check(answer.startswith(b"0,"), "pyserial: answers after settings and flushes: %r" % answer)

    # The client closes the tty and opens it again.
    with serial.Serial(tty, baudrate=9600, timeout=5) as port:
        port.write(b"*IDN?\n")
        check(port.readline().startswith(IDENTITY), "pyserial: the reopened tty answers")


def pyvisa_query(tty):
    import pyvisa

    manager = pyvisa.ResourceManager("@py")
    instrument = manager.open_resource("ASRL%s::INSTR" % tty, read_termination="\n", write_termination="\n",
                                       timeout=5000)
    answer = instrument.query("*IDN?")
    instrument.close()
    manager.close()
    check(answer.encode().startswith(IDENTITY), "PyVISA (pyvisa-py): *IDN? on ASRL%s::INSTR: %r" % (tty, answer))


def main():
    tty = sys.argv[1]
    pyserial(tty)
    pyvisa_query(tty)


if __name__ == "__main__":
    main()
