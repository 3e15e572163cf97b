"""The bridge's speed as a serial client meets it, beside its floor in the
same run: one pyserial loop (write a short query, readline its answer)
against the zorvport bridge's pseudo-terminal, and the same loop against a
raw pseudo-terminal echo that answers each line with the instrument's answer
at once. The bridge should reach at least half the echo's rate and lose no
answer.

usage: /usr/bin/python3 bench/bridge_bench.py [--queries N] [--tool PATH]
(Debian's pyserial is seen by /usr/bin/python3; PATH defaults to
build-bench/zorvport, else build/zorvport.)
"""
import argparse
import os
import pty
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty

import serial

QUERY = b"*STB?\n"
TARGET_RATIO = 0.5


def loop(path, queries, expected):
    """Queries per second, answers lost or wrong, median round trip in ms."""
    with serial.Serial(path, baudrate=115200, timeout=5) as port:
        port.write(QUERY)  # the first one sets the tty up
        port.readline()
        lost = 0
        times = []
        started = time.perf_counter()
        for _ in range(queries):
            sent = time.perf_counter()
            port.write(QUERY)
            if port.readline() != expected:
                lost += 1
            times.append(time.perf_counter() - sent)
        seconds = time.perf_counter() - started
    return queries / seconds, lost, statistics.median(times) * 1000


def echo(master, answer):
    """Answers every line on master with answer, until the parent ends it."""
    tty.setraw(master)
    pending = b""
    while True:
        try:
            pending += os.read(master, 4096)
        except OSError:
            pending = b""  # no client (yet): wait for one
            time.sleep(0.01)
            continue
        while b"\n" in pending:
            _, pending = pending.split(b"\n", 1)
            os.write(master, answer)


def start_echo(answer):
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    child = os.fork()
    if child == 0:
        os.close(slave)
        echo(master, answer)
        os._exit(0)
    os.close(master)
    return child, path, slave


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--queries", type=int, default=100000)
    default_tool = "build-bench/zorvport" if os.path.exists("build-bench/zorvport") else "build/zorvport"
    parser.add_argument("--tool", default=default_tool)
    args = parser.parse_args()

    work = tempfile.mkdtemp()
    answer, floor = None, None
    results = []
    for name, placement in (("bridge", None), ("bridge, ZORV_CPUS=spread", "spread")):
        link = os.path.join(work, "tty")
        bridge = start_bridge(args.tool, work, link, placement)
        try:
            if answer is None:
                answer = first_answer(link)
                echo_pid, echo_path, echo_slave = start_echo(answer)
                try:
                    floor = loop(echo_path, args.queries, answer)
                finally:
                    os.kill(echo_pid, signal.SIGTERM)
                    os.waitpid(echo_pid, 0)
                    os.close(echo_slave)
            results.append((name, loop(link, args.queries, answer)))
        finally:
            bridge.send_signal(signal.SIGTERM)
            bridge.wait()
    shutil.rmtree(work, ignore_errors=True)

    print("%d queries %r, answer %r, one pyserial loop each:" % (args.queries, QUERY, answer))
    rows = results + [("floor: raw pseudo-terminal echo", floor)]
    for name, (rate, lost, median_ms) in rows:
        print("  %-34s %9.0f queries/s  median %.3f ms  lost %d" % (name, rate, median_ms, lost))
    for name, (rate, lost, _) in results:
        ratio = rate / floor[0]
        print("  %s / floor: %.2f (target at least %.2f, and 0 lost): %s" %
              (name, ratio, TARGET_RATIO, "met" if ratio >= TARGET_RATIO and lost == 0 else "NOT met"))


def start_bridge(tool, work, link, placement):
    environment = dict(os.environ, XDG_RUNTIME_DIR=work)
    environment.pop("ZORV_TRACE", None)
    environment.pop("ZORV_CPUS", None)
    if placement:
        environment["ZORV_CPUS"] = placement
    bridge = subprocess.Popen([tool, "bridge", "--link", link], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "bridge.err"), "w"),
                              env=environment)
    deadline = time.monotonic() + 10
    while not os.path.islink(link) and time.monotonic() < deadline:
        time.sleep(0.05)
    return bridge


def first_answer(link):
    with serial.Serial(link, baudrate=115200, timeout=5) as port:
        port.write(QUERY)
        answer = port.readline()
    if not answer.endswith(b"\n"):
        sys.exit("the bridge gave no answer to %r" % QUERY)
    return answer


if __name__ == "__main__":
    main()
