#!/usr/bin/env python3
"""Draws the application icon and writes the packaging icons and the raw window icon.

    scripts/make-icons.py [repository root]

Writes icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, icons/icon.icns,
icons/icon.ico and shell-config/window-icon.rgba (32 x 32 RGBA, 4,096 bytes). Only the Python
standard library is used, so the output is the same on every machine.
"""

import os
import struct
import sys
import zlib

NAVY = (22, 48, 92)
GOLD = (232, 180, 64)


def pixel(x, y, size):
    """A rounded navy square with a gold ring: coverage-sampled so small sizes stay smooth."""
    samples = 4
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            # rounded square, corner radius 0.2, margin 0.04
            m, r = 0.04, 0.2
            cx = min(max(u, m + r), 1 - m - r)
            cy = min(max(v, m + r), 1 - m - r)
            if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
                continue
            d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
            colour = GOLD if 0.22 <= d <= 0.32 else NAVY
            acc[0] += colour[0]
            acc[1] += colour[1]
            acc[2] += colour[2]
            acc[3] += 255
    n = samples * samples
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    covered = acc[3] / 255
    return (round(acc[0] / covered), round(acc[1] / covered), round(acc[2] / covered), round(alpha))


def rgba(size):
    out = bytearray()
    for y in range(size):
        for x in range(size):
            out.extend(pixel(x, y, size))
    return bytes(out)


def png(size):
    raw = rgba(size)
    rows = b"".join(b"\x00" + raw[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(images):
    """ICO with PNG-compressed entries (allowed since Windows Vista)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def icns(images):
    body = b""
    for kind, data in images:
        body += kind + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    icons = os.path.join(root, "icons")
    config = os.path.join(root, "shell-config")
    os.makedirs(icons, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    files = {
        os.path.join(icons, "32x32.png"): p32,
        os.path.join(icons, "128x128.png"): p128,
        os.path.join(icons, "128x128@2x.png"): p256,
        os.path.join(icons, "icon.icns"): icns([(b"icp5", p32), (b"ic07", p128), (b"ic08", p256)]),
        os.path.join(icons, "icon.ico"): ico([(32, p32), (128, p128), (256, p256)]),
        os.path.join(config, "window-icon.rgba"): rgba(32),
    }
    for path, data in files.items():
        with open(path, "wb") as f:
            f.write(data)
    assert len(files[os.path.join(config, "window-icon.rgba")]) == 4096


if __name__ == "__main__":
    main()
