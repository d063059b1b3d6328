#!/usr/bin/python3
"""Writes the PNG decoder fixtures with independent encoders (pypng, PIL, ImageMagick).

Run with Debian's /usr/bin/python3 (python3-png, python3-pil) from this folder. For every file
NAME.png it also writes NAME.rgba16: the pixels the writer was given, as non-premultiplied RGBA with
16-bit little-endian channels (8-bit values v stored as v * 257, grey samples of 1, 2 and 4 bits
scaled to 8 bits first), row after row. The decoder tests compare against these.
"""
import io
import os
import struct
import subprocess
import sys

import png
from PIL import Image

W, H = 13, 11  # odd sizes exercise partial bytes and every Adam7 pass


def sample(x, y, c, depth):
    v = ((x * 7 + y * 13 + c * 29 + 3) * 2654435761) >> 9
    return v % (1 << depth)


def grid(depth, channels):
    return [[[sample(x, y, c, depth) for c in range(channels)] for x in range(W)] for y in range(H)]


def to16(v, depth):
    if depth == 16:
        return v
    return v * (255 // ((1 << depth) - 1)) * 257


def write_expected(name, pixels):
    """pixels: rows of (r, g, b, a) 16-bit tuples."""
    with open(name + ".rgba16", "wb") as f:
        for row in pixels:
            for p in row:
                f.write(struct.pack("<4H", *p))


def expect_grey(g, depth, alpha=None, trns=None):
    out = []
    for y in range(H):
        row = []
        for x in range(W):
            v = to16(g[y][x][0], depth)
            a = 65535
            if alpha is not None:
                a = to16(alpha[y][x], depth)
            if trns is not None and g[y][x][0] == trns:
                a = 0
            row.append((v, v, v, a))
        out.append(row)
    return out


def expect_rgb(g, depth, alpha=True, trns=None):
    out = []
    for y in range(H):
        row = []
        for x in range(W):
            p = g[y][x]
            a = to16(p[3], depth) if alpha and len(p) == 4 else 65535
            if trns is not None and tuple(p[:3]) == trns:
                a = 0
            row.append((to16(p[0], depth), to16(p[1], depth), to16(p[2], depth), a))
        out.append(row)
    return out


def flat(g):
    return [[v for p in row for v in p] for row in g]


def pypng_files():
    for interlace in (False, True):
        sfx = "_i" if interlace else ""
        for depth in (1, 2, 4, 8, 16):
            g = grid(depth, 1)
            name = f"pypng_g{depth}{sfx}"
            png.Writer(W, H, greyscale=True, bitdepth=depth, interlace=interlace).write(
                open(name + ".png", "wb"), flat(g))
            write_expected(name, expect_grey(g, depth))
        for depth in (8, 16):
            g = grid(depth, 2)
            name = f"pypng_ga{depth}{sfx}"
            png.Writer(W, H, greyscale=True, alpha=True, bitdepth=depth, interlace=interlace).write(
                open(name + ".png", "wb"), flat(g))
            write_expected(name, expect_grey([[[p[0]] for p in r] for r in g], depth,
                                             alpha=[[p[1] for p in r] for r in g]))
            for ch, alpha in ((3, False), (4, True)):
                g = grid(depth, ch)
                name = f"pypng_{'rgba' if alpha else 'rgb'}{depth}{sfx}"
                png.Writer(W, H, greyscale=False, alpha=alpha, bitdepth=depth, interlace=interlace).write(
                    open(name + ".png", "wb"), flat(g))
                write_expected(name, expect_rgb(g, depth, alpha))
        for depth in (1, 2, 4, 8):
            n = 1 << depth
            pal = [((i * 53) % 256, (i * 101 + 7) % 256, (i * 197 + 13) % 256, (i * 37 + 5) % 256) for i in range(n)]
            idx = grid(depth, 1)
            for trns in (False, True):
                p = pal if trns else [c[:3] for c in pal]
                name = f"pypng_p{depth}{'t' if trns else ''}{sfx}"
                png.Writer(W, H, palette=p, bitdepth=depth, interlace=interlace).write(
                    open(name + ".png", "wb"), [[i[0] for i in r] for r in idx])
                write_expected(name, [[tuple(c * 257 for c in pal[i[0]][:3]) +
                                       ((pal[i[0]][3] if trns else 255) * 257,) for i in r] for r in idx])
        # Transparent colour keys (tRNS on grey and truecolour).
        g = grid(8, 1)
        key = g[2][3][0]
        name = f"pypng_g8_trns{sfx}"
        png.Writer(W, H, greyscale=True, bitdepth=8, transparent=key, interlace=interlace).write(
            open(name + ".png", "wb"), flat(g))
        write_expected(name, expect_grey(g, 8, trns=key))
        g = grid(16, 3)
        key = tuple(g[4][5])
        name = f"pypng_rgb16_trns{sfx}"
        png.Writer(W, H, greyscale=False, bitdepth=16, transparent=key, interlace=interlace).write(open(name + ".png", "wb"),
                                                                                   flat(g))
        write_expected(name, expect_rgb(g, 16, alpha=False, trns=key))


def pil_files():
    g = grid(8, 4)
    rgba = Image.new("RGBA", (W, H))
    rgba.putdata([tuple(p) for r in g for p in r])
    rgba.save("pil_rgba8.png")
    write_expected("pil_rgba8", expect_rgb(g, 8, True))
    rgb = Image.new("RGB", (W, H))
    rgb.putdata([tuple(p[:3]) for r in g for p in r])
    rgb.save("pil_rgb8.png", optimize=True)
    write_expected("pil_rgb8", expect_rgb([[p[:3] for p in r] for r in g], 8, False))
    grey = Image.new("L", (W, H))
    grey.putdata([p[0] for r in g for p in r])
    grey.save("pil_l8.png")
    write_expected("pil_l8", expect_grey([[[p[0]] for p in r] for r in g], 8))
    g16 = grid(16, 1)
    i16 = Image.new("I;16", (W, H))
    i16.putdata([p[0] for r in g16 for p in r])
    i16.save("pil_i16.png")
    write_expected("pil_i16", expect_grey(g16, 16))
    bw = Image.new("1", (W, H))
    g1 = grid(1, 1)
    bw.putdata([p[0] * 255 for r in g1 for p in r])
    bw.save("pil_1.png")
    write_expected("pil_1", expect_grey(g1, 1))
    # A paletted image with transparency written by PIL.
    pal = [(i * 9 % 256, i * 31 % 256, i * 77 % 256) for i in range(256)]
    p = Image.new("P", (W, H))
    p.putpalette([c for t in pal for c in t])
    idx = grid(8, 1)
    p.putdata([i[0] for r in idx for i in r])
    alpha = bytes((i * 3) % 256 for i in range(256))
    p.save("pil_p8t.png", transparency=alpha)
    write_expected("pil_p8t", [[tuple(c * 257 for c in pal[i[0]]) + (alpha[i[0]] * 257,) for i in r] for r in idx])


def magick_files():
    """ImageMagick: interlaced files with its ancillary chunks (gAMA, cHRM, bKGD, tIME, tEXt ...)."""
    convert = "/usr/bin/convert"
    if not os.path.exists(convert):
        sys.exit("ImageMagick's convert is needed")
    jobs = [
        ("pil_rgba8.png", "im_rgba8_i.png", ["-interlace", "PNG", "-define", "png:color-type=6"]),
        ("pil_rgb8.png", "im_rgb8_i.png", ["-interlace", "PNG", "-define", "png:color-type=2"]),
        ("pypng_rgb16.png", "im_rgb16.png", ["-define", "png:color-type=2", "-define", "png:bit-depth=16"]),
        ("pil_l8.png", "im_g8_i.png", ["-interlace", "PNG", "-define", "png:color-type=0"]),
    ]
    for src, dst, args in jobs:
        subprocess.run([convert, src, *args, "-set", "comment", "fixture", dst], check=True)
        # The pixels must be what was given: check with pypng and take over the expectation.
        base_src, base_dst = src[:-4], dst[:-4]
        want = open(base_src + ".rgba16", "rb").read()
        _, _, rows, info = png.Reader(filename=dst).asRGBA()
        bits = info["bitdepth"]
        got = io.BytesIO()
        for row in rows:
            for i in range(0, len(row), 4):
                got.write(struct.pack("<4H", *[to16(v, bits) if bits == 8 else v for v in row[i:i + 4]]))
        if got.getvalue() != want:
            sys.exit(f"ImageMagick changed the pixels of {src}")
        open(base_dst + ".rgba16", "wb").write(want)


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    pypng_files()
    pil_files()
    magick_files()
