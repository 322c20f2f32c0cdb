#!/usr/bin/env python3
"""Generate Revuzada's 32x32 RGBA tray/window icon and print it as base64.

A blue rounded square with a white down-pointing arrow over a tray line,
written with the standard library only (zlib + struct). The same drawing
also comes at other sizes and as SVG, for the desktop's icon theme.

Usage: python3 res/make_icon.py [out.png]
       python3 res/make_icon.py --size N out.png
       python3 res/make_icon.py --svg out.svg
"""
import base64
import struct
import sys
import zlib

SIZE = 32


def pixel(x, y, size=SIZE):
    # Drawn on a 32-unit grid; `scale` pixels per unit.
    scale = size / SIZE
    cx, cy = (x + 0.5) / scale, (y + 0.5) / scale
    # Rounded square: inset 1 px, corner radius 7.
    lo, hi, r = 1.0, 31.0, 7.0
    qx = min(max(cx, lo + r), hi - r)
    qy = min(max(cy, lo + r), hi - r)
    d = ((cx - qx) ** 2 + (cy - qy) ** 2) ** 0.5
    if d > r:
        return (0, 0, 0, 0)
    alpha = 255 if d <= r - 1 / scale else int(255 * (r - d) * scale)
    # Vertical gradient, deeper blue towards the bottom.
    t = cy / SIZE
    base = (int(40 - 20 * t), int(130 - 50 * t), int(220 - 40 * t), alpha)
    white = (255, 255, 255, alpha)
    # Arrow shaft.
    if 13 <= cx <= 19 and 6 <= cy <= 17:
        return white
    # Arrow head: triangle from y=15 (width 16) to tip at y=23.
    if 15 <= cy <= 23 and abs(cx - 16) <= (23 - cy):
        return white
    # Tray line.
    if 25 <= cy <= 27 and 7 <= cx <= 25:
        return white
    return base


def chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body
            + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def make_png(size=SIZE):
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter: none
        for x in range(size):
            raw.extend(pixel(x, y, size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


SVG = """<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <defs>
    <linearGradient id="blue" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="rgb(40,130,220)"/>
      <stop offset="1" stop-color="rgb(20,80,180)"/>
    </linearGradient>
  </defs>
  <rect x="1" y="1" width="30" height="30" rx="7" ry="7" fill="url(#blue)"/>
  <g fill="#ffffff">
    <rect x="13" y="6" width="6" height="11"/>
    <polygon points="8,15 24,15 16,23"/>
    <rect x="7" y="25" width="18" height="2"/>
  </g>
</svg>
"""


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--svg":
        with open(sys.argv[2], "w") as f:
            f.write(SVG)
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == "--size":
        with open(sys.argv[3], "wb") as f:
            f.write(make_png(int(sys.argv[2])))
        sys.exit(0)
    png = make_png()
    if len(sys.argv) > 1:
        with open(sys.argv[1], "wb") as f:
            f.write(png)
    print(base64.b64encode(png).decode("ascii"))
