#!/usr/bin/python3
"""The terminal's pictures of a waveform block, checked against the block
itself: the simulated instrument's preamble and samples are read with
zorvport, which saves the raw block, its CSV and its SVG plot; the SVG's
trace must hold one vertex per sample, each inside the axes where the
preamble's scale puts the sample, and the CSV the same samples. A headless
chromium then renders the plot of a sine, whose pixels must show the
trace's colour at every sample and nowhere else.

    check_plot.py ZORVPORT
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

from PIL import Image

SVG = "{http://www.w3.org/2000/svg}"
TRACE_RGB = (0xD0, 0x1C, 0x8B)
CASES = [  # shape, format, points
    ("SIN", "BYTE", 1000),
    ("SQU", "WORD", 600),
    ("NOIS", "WORD", 3000),
]
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--hide-scrollbars", "--force-device-scale-factor=1"]
CHROMIUM_SECONDS = 60


def fail(message):
    sys.exit("FAILED: " + message)


def acquire(tool, work, shape, fmt, points):
    files = {kind: os.path.join(work, f"{shape}.{kind}") for kind in ("bin", "csv", "svg")}
    command = [tool, "--save", files["bin"], "--csv", files["csv"], "--plot", files["svg"],
               f"WAV:SHAP {shape}", f"WAV:FORM {fmt}", f"WAV:POIN {points}", "WAV:PRE?", "WAV:DATA?"]
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"zorvport {shape} {fmt}: {run.stderr}")
    preamble = [float(v) for v in run.stdout.splitlines()[0].split(",")]
    with open(files["bin"], "rb") as raw:
        data = raw.read()
    return preamble, data, files


def samples(preamble, data):
    """(time, volts) of each sample, and the volts of the lowest and highest code."""
    fmt, _, _, _, xinc, xorg, xref, yinc, yorg, yref = preamble
    width = 2 if fmt == 1 else 1
    codes = [int.from_bytes(data[i:i + width], "big") for i in range(0, len(data), width)]
    points = [((i - xref) * xinc + xorg, (c - yref) * yinc + yorg) for i, c in enumerate(codes)]
    return points, (0 - yref) * yinc + yorg, ((1 << (8 * width)) - 1 - yref) * yinc + yorg


def check_svg(path, preamble, points, low, high, what):
    root = ElementTree.parse(path).getroot()
    axes = root.find(f".//{SVG}rect[@id='axes']")
    trace = root.find(f".//{SVG}polyline[@id='trace']")
    if axes is None or trace is None:
        fail(f"{what}: no axes or no trace in the SVG")
    left, top = float(axes.get("x")), float(axes.get("y"))
    right, bottom = left + float(axes.get("width")), top + float(axes.get("height"))
    vertices = [tuple(map(float, p.split(","))) for p in trace.get("points").split()]
    if len(vertices) != len(points) or len(points) != int(preamble[2]):
        fail(f"{what}: {len(vertices)} vertices for {len(points)} samples, {int(preamble[2])} announced")
    t0, t1 = points[0][0], points[-1][0]
    for i, ((x, y), (t, v)) in enumerate(zip(vertices, points)):
        if not (left <= x <= right and top <= y <= bottom):
            fail(f"{what}: vertex {i} ({x}, {y}) outside the axes")
        want_x = left + (t - t0) / (t1 - t0) * (right - left)
        want_y = bottom - (v - low) / (high - low) * (bottom - top)
        if abs(x - want_x) > 0.01 or abs(y - want_y) > 0.01:
            fail(f"{what}: sample {i} at ({x}, {y}), its scale puts it at ({want_x:.2f}, {want_y:.2f})")
    return vertices, (left, top, right, bottom)


def check_csv(path, points, what):
    with open(path) as csv:
        lines = csv.read().splitlines()
    if lines[0] != "time_s,volts" or len(lines) != len(points) + 1:
        fail(f"{what}: CSV header {lines[0]!r}, {len(lines) - 1} rows")
    for line, (t, v) in zip(lines[1:], points):
        got_t, got_v = map(float, line.split(","))
        if not (math.isclose(got_t, t, rel_tol=1e-7, abs_tol=1e-15) and math.isclose(got_v, v, rel_tol=1e-7,
                                                                                        abs_tol=1e-12)):
            fail(f"{what}: CSV row {line!r}, the sample is ({t}, {v})")


def render(svg, png, work):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        fail("no chromium on PATH (scripts/deps installs it)")
    profile = tempfile.mkdtemp(dir=work)
    flags = CHROMIUM_FLAGS + [f"--user-data-dir={profile}", "--window-size=800,400", f"--screenshot={png}"]
    # The sandbox needs a user namespace that root is not given; users keep it.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    run = subprocess.run([chromium] + flags + ["file://" + svg], capture_output=True, text=True,
                         timeout=CHROMIUM_SECONDS, stdin=subprocess.DEVNULL)
    if run.returncode != 0 or not os.path.exists(png):
        fail(f"chromium did not render the plot: {run.stderr[-2000:]}")


def is_trace(rgb):
    """The trace's colour, or that colour at least half covering a white pixel (anti-aliasing)."""
    cover = (255 - rgb[1]) / (255 - TRACE_RGB[1])
    return cover >= 0.5 and all(abs(255 - cover * (255 - t) - c) <= 24 for c, t in zip(rgb, TRACE_RGB))


def check_png(png, vertices, frame):
    image = Image.open(png).convert("RGB")
    width, height = image.size
    pixels = image.load()
    left, top, right, bottom = frame
    coloured = [(x, y) for y in range(height) for x in range(width) if is_trace(pixels[x, y])]
    near = set()
    for x, y in coloured:
        if not (left - 2 <= x <= right + 2 and top - 2 <= y <= bottom + 2):
            fail(f"trace colour at ({x}, {y}), outside the axes")
    for i, (vx, vy) in enumerate(vertices):
        cx, cy = int(vx), int(vy)
        if not any(is_trace(pixels[x, y]) for x in range(cx - 2, cx + 3) for y in range(cy - 2, cy + 3)
                   if 0 <= x < width and 0 <= y < height):
            fail(f"no trace colour near sample {i} at ({vx}, {vy})")
        for dx in range(-3, 4):
            for dy in range(-3, 4):
                near.add((cx + dx, cy + dy))
    stray = [p for p in coloured if p not in near]
    if stray:
        fail(f"{len(stray)} trace-coloured pixels far from every sample, e.g. {stray[:3]}")
    return len(coloured)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        sine = None
        for shape, fmt, points in CASES:
            what = f"{shape} of {points} {fmt} samples"
            preamble, data, files = acquire(tool, work, shape, fmt, points)
            expected, low, high = samples(preamble, data)
            vertices, frame = check_svg(files["svg"], preamble, expected, low, high, what)
            check_csv(files["csv"], expected, what)
            print(f"ok: {what}: SVG vertices and CSV rows where the preamble puts the samples")
            if sine is None:
                sine = (files["svg"], vertices, frame)
        png = os.path.join(work, "sine.png")
        render(sine[0], png, work)
        count = check_png(png, sine[1], sine[2])
        print(f"ok: chromium's rendering: the trace's colour at every sample ({count} pixels), nowhere else")


if __name__ == "__main__":
    main()
