"""Linux serial clients against the zorvport bridge's pseudo-terminal, as
they come, with no line-end settings of their own.

pyserial queries the identity with readline and a time-out (LF, CR and
CR LF line ends), reads a 1 MB binary block byte for byte against the
instrument's pattern, changes the line settings, flushes, and closes and
reopens the tty; PyVISA with pyvisa-py queries the identity on an ASRL
resource at the bridge's path with its default terminations; a client that
quits in the middle of a line leaves nothing for the next one; when the
instrument goes, a client of a dynamic port sees a hang-up and a new one is
served once it is back, while a static port's client keeps its tty.

usage: /usr/bin/python3 serial_clients.py dynamic|static TTY COMMANDS
COMMANDS is the bridge's standard input (a FIFO), for .unplug and .replug.
"""
import os
import sys
import termios
import time

import serial

IDENTITY = b"Zorvsim,USB488 Simulated Instrument,"
NO_ERROR = b'0,"No error"\n'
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


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def read_exactly(port, size):
    data = bytearray()
    deadline = time.monotonic() + 30
    while len(data) < size and time.monotonic() < deadline:
        data += port.read(size - len(data))
    return bytes(data)


def bridge_command(commands, line):
    with open(commands, "w") as fifo:
        fifo.write(line + "\n")


def pyserial(tty):
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        for end in (b"\n", b"\r", b"\r\n"):
            port.write(b"*IDN?" + end)
            answer = port.readline()
            check(answer.startswith(IDENTITY) and answer.endswith(b"\n"),
                  "pyserial: *IDN? ending in %r answered: %r" % (end, answer))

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
        # where the kernel's pseudo-terminal takes them), a custom rate, and
        # a flush of both directions.
        port.baudrate = 250000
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
        check(answer == NO_ERROR, "pyserial: answers after settings and flushes: %r" % answer)

    # The client closes the tty and opens it again.
    with serial.Serial(tty, baudrate=9600, timeout=5) as port:
        port.write(b"*IDN?\n")
        check(port.readline().startswith(IDENTITY), "pyserial: the reopened tty answers")


def pyvisa_query(tty):
    import pyvisa

    manager = pyvisa.ResourceManager("@py")
    instrument = manager.open_resource("ASRL%s::INSTR" % tty, timeout=5000)
    answer = instrument.query("*IDN?")
    errors = instrument.query("SYST:ERR?")
    instrument.close()
    manager.close()
    check(answer.encode().startswith(IDENTITY) and errors.strip() == NO_ERROR.strip().decode(),
          "PyVISA (pyvisa-py, its default CR LF): *IDN? on ASRL%s::INSTR: %r, then %r" % (tty, answer, errors))


def partial_line(tty):
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        port.write(b"*IDN")  # and quits before the line ends
        time.sleep(0.2)
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        port.write(b"*IDN?\n")
        answer = port.readline()
        port.write(b"SYST:ERR?\n")
        errors = port.readline()
    check(answer.startswith(IDENTITY) and errors == NO_ERROR,
          "a client that quit mid-line left nothing: the next one's *IDN? %r, SYST:ERR? %r" % (answer, errors))


def dynamic_unplug(tty, commands):
    port = serial.Serial(tty, baudrate=115200, timeout=5)
    port.write(b"*IDN?\n")
    check(port.readline().startswith(IDENTITY), "dynamic port: answered before the unplugging")
    bridge_command(commands, ".unplug")
    try:
        port.read(1)
        hung_up = False
    except serial.SerialException:
        hung_up = True
    port.close()
    check(hung_up, "dynamic port: the client sees a hang-up when the instrument goes")
    check(wait_for(lambda: not os.path.lexists(tty)), "dynamic port: the link goes with the instrument")
    bridge_command(commands, ".replug")
    check(wait_for(lambda: os.path.exists(tty)), "dynamic port: the link is back with the instrument")
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        port.write(b"*IDN?\n")
        check(port.readline().startswith(IDENTITY), "dynamic port: a new client is served after the re-plug")


def static_unplug(tty, commands):
    with serial.Serial(tty, baudrate=115200, timeout=5) as port:
        port.write(b"*IDN?\n")
        check(port.readline().startswith(IDENTITY), "static port: answered before the unplugging")
        bridge_command(commands, ".unplug")
        time.sleep(0.3)
        check(os.path.exists(tty), "static port: the link stays while the instrument is away")
        bridge_command(commands, ".replug")
        time.sleep(0.5)
        port.write(b"*IDN?\n")
        check(port.readline().startswith(IDENTITY), "static port: the same client's tty is served after the re-plug")


def main():
    mode, tty, commands = sys.argv[1:4]
    if mode == "dynamic":
        pyserial(tty)
        pyvisa_query(tty)
        partial_line(tty)
        dynamic_unplug(tty, commands)
    else:
        static_unplug(tty, commands)


if __name__ == "__main__":
    main()
