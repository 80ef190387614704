#!/usr/bin/env python3
"""Draws the installer page's images (resources/images) in both resolutions.

Plain shapes only, written with the standard library: PNG through zlib, GIF with a tiny LZW
writer. Run from the source folder: python3 scripts/make-page-images.py
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "images")

BLUE = (38, 110, 200, 255)
DARK = (40, 44, 52, 255)
LIGHT = (236, 238, 242, 255)
WHITE = (255, 255, 255, 255)
RED = (206, 52, 52, 255)
GREEN = (46, 160, 90, 255)
CLEAR = (0, 0, 0, 0)


def png(path, size, paint):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            # Sample the shape at the pixel's centre in unit coordinates.
            rows.extend(paint((x + 0.5) / size, (y + 0.5) / size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def circle(x, y, r=0.45):
    return math.hypot(x - 0.5, y - 0.5) <= r


def app_icon(x, y):
    if not circle(x, y, 0.47):
        return CLEAR
    # A white "K"-like mark: a bar and two diagonals.
    if 0.32 <= x <= 0.42 and 0.25 <= y <= 0.75:
        return WHITE
    if x >= 0.42 and abs((y - 0.5) - (0.5 - x) * -1.0) < 0.06 and x <= 0.7:
        return WHITE
    if x >= 0.42 and abs((y - 0.5) - (x - 0.42)) < 0.06 and x <= 0.7 and y >= 0.5:
        return WHITE
    return BLUE


def product_icon(x, y):
    if 0.08 <= x <= 0.92 and 0.08 <= y <= 0.92:
        if 0.3 <= x <= 0.7 and 0.3 <= y <= 0.7:
            return WHITE
        return DARK
    return CLEAR


def nb_icon(x, y):
    if not circle(x, y, 0.46):
        return CLEAR
    return GREEN if y > 0.5 else BLUE


def cancel_button(x, y):
    if not circle(x, y, 0.46):
        return CLEAR
    if abs(x - y) < 0.08 and 0.25 < x < 0.75 or abs(x + y - 1) < 0.08 and 0.25 < x < 0.75:
        return WHITE
    return (120, 120, 120, 255)


def error_icon(x, y):
    if not circle(x, y, 0.46):
        return CLEAR
    if 0.44 <= x <= 0.56 and (0.2 <= y <= 0.6 or 0.68 <= y <= 0.8):
        return WHITE
    return RED


def check_empty(x, y):
    edge = x < 0.12 or x > 0.88 or y < 0.12 or y > 0.88
    inside = 0.04 <= x <= 0.96 and 0.04 <= y <= 0.96
    if not inside:
        return CLEAR
    return DARK if edge else WHITE


def check_full(x, y):
    if not (0.04 <= x <= 0.96 and 0.04 <= y <= 0.96):
        return CLEAR
    tick = (0.22 <= x <= 0.45 and abs(y - (x + 0.3)) < 0.09) or (0.4 <= x <= 0.8 and abs(y - (1.2 - x)) < 0.09)
    return WHITE if tick else BLUE


def dropdown(x, y):
    # A triangle pointing down.
    if 0.3 <= y <= 0.7 and abs(x - 0.5) <= (0.7 - y) * 0.9:
        return DARK
    return CLEAR


def lzw_literal_stream(indices, min_code_size=2):
    """LZW data that only ever uses literal codes, with a clear code before each pair, so the code
    width never grows."""
    clear = 1 << min_code_size
    end = clear + 1
    width = min_code_size + 1
    codes = []
    for i, v in enumerate(indices):
        if i % 2 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    out = bytearray()
    acc = 0
    bits = 0
    for c in codes:
        acc |= c << bits
        bits += width
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks.extend(part)
    blocks.append(0)
    return bytes(blocks)


def gif(path, size, frames, palette, delay_cs=8):
    """frames: lists of palette indices (size*size each); palette index 0 is transparent."""
    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", size, size, 0xF1, 0, 0)  # global table of 4 colours
    for r, g, b in palette:
        data += bytes([r, g, b])
    if len(frames) > 1:
        data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for frame in frames:
        data += b"\x21\xF9\x04" + bytes([0x09]) + struct.pack("<H", delay_cs) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        data += lzw_literal_stream(frame)
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)


def spinner_frames(size, count=8):
    frames = []
    for n in range(count):
        angle = 2 * math.pi * n / count
        cx = 0.5 + 0.32 * math.cos(angle)
        cy = 0.5 + 0.32 * math.sin(angle)
        frame = []
        for y in range(size):
            for x in range(size):
                px, py = (x + 0.5) / size, (y + 0.5) / size
                ring = abs(math.hypot(px - 0.5, py - 0.5) - 0.32) < 0.07
                dot = math.hypot(px - cx, py - cy) < 0.13
                frame.append(2 if dot else 1 if ring else 0)
        frames.append(frame)
    return frames


SVGS = {
    "dropdown.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="12" height="12" viewBox="0 0 12 12">'
                    '<path d="M2 4h8l-4 5z" fill="#282c34"/></svg>\n',
    "folder-open.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">'
                       '<path d="M1 3h5l1.5 1.5H14v2H4L1 13z" fill="#266ec8"/>'
                       '<path d="M4 7.5h11l-3 6H1z" fill="#5a95dc"/></svg>\n',
    "zubrologo.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">'
                     '<rect x="2" y="2" width="28" height="28" rx="6" fill="#266ec8"/>'
                     '<path d="M9 9h14v3l-9 8h9v3H9v-3l9-8H9z" fill="#fff"/></svg>\n',
    "alert.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">'
                 '<path d="M12 2l11 20H1z" fill="#e0a020"/>'
                 '<rect x="11" y="9" width="2" height="7" fill="#fff"/><rect x="11" y="18" width="2" height="2" fill="#fff"/></svg>\n',
}


def main():
    os.makedirs(OUT, exist_ok=True)
    pngs = [("appIcon", 64, app_icon), ("productIcon", 64, product_icon), ("nbIcon", 32, nb_icon),
            ("cancelButton", 16, cancel_button), ("errorIcon", 32, error_icon), ("checkEmpty", 16, check_empty),
            ("checkFull", 16, check_full), ("dropdown", 12, dropdown)]
    for name, size, paint in pngs:
        png(os.path.join(OUT, name + ".png"), size, paint)
        png(os.path.join(OUT, name + "2x.png"), size * 2, paint)
    palette = [(255, 255, 255), (200, 204, 210), (38, 110, 200), (0, 0, 0)]
    gif(os.path.join(OUT, "spinner.gif"), 24, spinner_frames(24), palette)
    gif(os.path.join(OUT, "spinner2x.gif"), 48, spinner_frames(48), palette)
    gif(os.path.join(OUT, "transparent.gif"), 1, [[0]], palette)
    for name, text in SVGS.items():
        with open(os.path.join(OUT, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
