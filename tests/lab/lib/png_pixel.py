#!/usr/bin/env python3
"""How many pixels of a box in an 8-bit, non-interlaced RGB or RGBA PNG (what the screenshot tool
writes) are within TOLERANCE of a colour in every channel:
    png_pixel.py FILE '#rrggbb' TOLERANCE LEFT,TOP,RIGHT,BOTTOM   (the box's edges inclusive)"""
import struct
import sys
import zlib


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise SystemExit(f"{path}: only 8-bit RGB/RGBA without interlace")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return width, height, 3 if colour == 2 else 4, zlib.decompress(idat)


def unfilter(width, height, channels, raw):
    # Rows depend on the rows above only: callers pass the height they need.
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(line)
        previous = line
    return rows


def main():
    path, colour, tolerance, box = sys.argv[1:5]
    want = [int(colour[i:i + 2], 16) for i in (1, 3, 5)]
    left, top, right, bottom = (int(v) for v in box.split(","))
    width, height, channels, raw = read_png(path)
    rows = unfilter(width, min(height, bottom + 1), channels, raw)
    count = 0
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            pixel = rows[y][x * channels:x * channels + 3]
            count += all(abs(p - w) <= int(tolerance) for p, w in zip(pixel, want))
    print(count)


if __name__ == "__main__":
    main()
