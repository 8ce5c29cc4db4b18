#!/usr/bin/env python3
"""Counts the pixels of the pages' paper colour (#FBF9F6) in an XWD screen
shot (xwd -root), inside the rectangle given, and prints the count.

Usage: paper_pixels.py SHOT.xwd X Y WIDTH HEIGHT
"""
import struct
import sys

PAPER = (0xFB, 0xF9, 0xF6)


def main():
    path, x0, y0, w, h = sys.argv[1], *map(int, sys.argv[2:6])
    data = open(path, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = header[:6]
    byte_order, bits_per_pixel, bytes_per_line = header[7], header[11], header[12]
    red_mask, green_mask, blue_mask = header[14:17]
    ncolors = header[19]
    if bits_per_pixel not in (24, 32) or depth != 24:
        sys.exit(f"unexpected screen format: depth {depth}, {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    pixels = header_size + ncolors * 12
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift(m) for m in (red_mask, green_mask, blue_mask)]
    count = 0
    for y in range(max(0, y0), min(height, y0 + h)):
        row = pixels + y * bytes_per_line
        for x in range(max(0, x0), min(width, x0 + w)):
            at = row + step * x
            p = int.from_bytes(data[at:at + step], order)
            rgb = tuple((p & m) >> s for m, s in zip((red_mask, green_mask, blue_mask), shifts))
            if rgb == PAPER:
                count += 1
    print(count)


if __name__ == "__main__":
    main()
