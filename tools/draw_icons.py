#!/usr/bin/env python3
"""Draws the application icons into icons/: a brass ring and letter Q on the page's dark
background. Standard library only; the output is byte-for-byte reproducible.

    python3 tools/draw_icons.py [output folder]
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (0x0D, 0x13, 0x10)
BRASS = (0xD4, 0xA4, 0x4C)


def coverage(distance, pixel):
    """Share of a pixel covered by a shape, from the signed distance at its centre."""
    return min(1.0, max(0.0, 0.5 - distance / pixel))


def rounded_square(x, y, half, radius):
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ring(x, y, radius, width):
    return abs(math.hypot(x, y) - radius) - width / 2


def segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) - width / 2


def draw(size):
    """RGBA rows of the icon at size x size pixels, in a unit square centred on 0."""
    pixel = 1.0 / size
    # Thin strokes vanish at 16 px; keep them at least 1.3 pixels wide.
    stroke = lambda share: max(share, 1.3 * pixel)
    rows = []
    for j in range(size):
        row = bytearray()
        y = (j + 0.5) / size - 0.5
        for i in range(size):
            x = (i + 0.5) / size - 0.5
            back = coverage(rounded_square(x, y, 0.5, 0.11), pixel)
            outer = coverage(ring(x, y, 0.40, stroke(0.055)), pixel)
            letter = coverage(ring(x, y - 0.015, 0.185, stroke(0.075)), pixel)
            tail = coverage(segment(x, y, 0.05, 0.07, 0.2, 0.22, stroke(0.075)), pixel)
            mark = max(outer, letter, tail)
            colour = [round(b + (m - b) * mark) for b, m in zip(BACKGROUND, BRASS)]
            alpha = round(255 * max(back, mark))
            row += bytes(colour) + bytes([alpha])
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp_for_ico(rows):
    """A 32-bit bottom-up DIB with its AND mask, as an .ico entry holds it."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes([b, g, r, a])
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for i in range(size):
            if row[i * 4 + 3] == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: (size, bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        edge = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(entries):
    """entries: (type, png bytes) pairs."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    rows = {size: draw(size) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    pngs = {size: png(r) for size, r in rows.items()}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(s, bmp_for_ico(rows[s])) for s in (16, 24, 32, 48, 64)] + [(256, pngs[256])]),
        "icon.icns": icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
                           (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
