#!/usr/bin/env python3
"""Writes the four notification-area icons of the Windows build.

Each .ico holds a 48x48 picture twice, in 32-bit (with alpha) and 24-bit
colour: 101 the product (a blue disc with a white "D"), 102 the product
crossed out in red, 103 a red "?" and 104 a red "!" on the product.
Usage: make_icons.py OUTPUT_DIRECTORY
"""
import os
import struct
import sys

N = 48
GLYPHS = {  # 5x7 cells, scaled 4x
    "D": ["1110.", "1..1.", "1...1", "1...1", "1...1", "1..1.", "1110."],
    "?": [".111.", "1...1", "....1", "..11.", "..1..", ".....", "..1.."],
    "!": ["..1..", "..1..", "..1..", "..1..", "..1..", ".....", "..1.."],
}


def picture(kind):
    px = [[(0, 0, 0, 0)] * N for _ in range(N)]
    c = (N - 1) / 2.0
    for y in range(N):
        for x in range(N):
            if (x - c) ** 2 + (y - c) ** 2 <= 22.5 ** 2:
                px[y][x] = (30, 90, 200, 255)
    def glyph(ch, colour):
        rows = GLYPHS[ch]
        ox, oy = (N - 5 * 4) // 2, (N - 7 * 4) // 2
        for gy, row in enumerate(rows):
            for gx, cell in enumerate(row):
                if cell == "1":
                    for dy in range(4):
                        for dx in range(4):
                            px[oy + gy * 4 + dy][ox + gx * 4 + dx] = colour
    if kind == 101:
        glyph("D", (255, 255, 255, 255))
    elif kind == 102:
        glyph("D", (200, 200, 200, 255))
        for i in range(6, N - 6):
            for w in range(-2, 3):
                for (x, y) in ((i + w, i), (N - 1 - i + w, i)):
                    if 0 <= x < N:
                        px[y][x] = (220, 20, 20, 255)
    elif kind == 103:
        glyph("?", (230, 20, 20, 255))
    else:
        glyph("!", (230, 20, 20, 255))
    return px


def dib(px, bits):
    rows = []
    for y in range(N - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(N):
            r, g, b, a = px[y][x]
            row += bytes((b, g, r, a)) if bits == 32 else bytes((b, g, r))
        while len(row) % 4:
            row.append(0)
        rows.append(bytes(row))
    mask = []
    for y in range(N - 1, -1, -1):
        row = bytearray((N + 31) // 32 * 4)
        for x in range(N):
            if px[y][x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask.append(bytes(row))
    header = struct.pack("<IiiHHIIiiII", 40, N, 2 * N, 1, bits, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask)


def ico(px):
    images = [dib(px, 32), dib(px, 24)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for bits, img in zip((32, 24), images):
        out += struct.pack("<BBBBHHII", N, N, 0, 0, 1, bits, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for kind in (101, 102, 103, 104):
        with open(os.path.join(out, "icon%d.ico" % kind), "wb") as f:
            f.write(ico(picture(kind)))


if __name__ == "__main__":
    main()
