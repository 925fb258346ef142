#!/usr/bin/python3
"""Writes the program's icons (Windows .ico, 16x16 and 32x32, 32-bit):

  make_icons.py OUT_DIR

  zorvane.ico         107  the application icon of both window classes
  tray_waiting.ico    108  tray: server waiting, client gone
  tray_connected.ico  110  tray: client connected

Each is a rounded square in the product's blue with a white "Z"; the tray
icons carry a dot in the lower right corner (amber: waiting, green:
connected). Drawn here so the tree holds no binary images.
"""
import os
import struct
import sys

BLUE = (0x2B, 0x6C, 0xB0)
WHITE = (0xFF, 0xFF, 0xFF)
AMBER = (0xF0, 0xA0, 0x20)
GREEN = (0x30, 0xB0, 0x50)


def pixel(size, x, y, dot):
    """(r, g, b, a) of one pixel; (x, y) from the top left."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    if dot is not None and (u - 0.78) ** 2 + (v - 0.78) ** 2 < 0.2 ** 2:
        return dot + (255,)
    r = 0.2  # corner radius
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    stroke = 0.13
    top = 0.22 <= v <= 0.22 + stroke and 0.22 <= u <= 0.78
    bottom = 0.78 - stroke <= v <= 0.78 and 0.22 <= u <= 0.78
    # The diagonal from the top right to the bottom left.
    diagonal = 0.22 <= v <= 0.78 and abs((u - 0.22) - (0.78 - v)) <= stroke * 0.75
    if top or bottom or diagonal:
        return WHITE + (255,)
    return BLUE + (255,)


def bitmap(size, dot):
    """The ICO entry's bytes: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        row = b""
        for x in range(size):
            r, g, b, a = pixel(size, x, y, dot)
            row += bytes((b, g, r, a))
        rows.append(row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_row * size)
    return header + b"".join(rows) + mask


def ico(dot):
    sizes = (16, 32)
    images = [bitmap(s, dot) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    os.makedirs(argv[1], exist_ok=True)
    for name, dot in (("zorvane.ico", None), ("tray_waiting.ico", AMBER), ("tray_connected.ico", GREEN)):
        with open(os.path.join(argv[1], name), "wb") as f:
            f.write(ico(dot))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
