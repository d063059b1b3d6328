#!/usr/bin/python3
"""Writes the image-loading fixtures with PIL (run with Debian's /usr/bin/python3 from this folder).

All show the same 16 x 8 picture: the left half red (200, 30, 40), the right half blue (20, 60, 220),
except grey.png, a plain 8-bit grey ramp (value 10 * x + y), and the hand-made hostile JPEGs at the
end.
"""
import os
import random
import struct

from PIL import Image

os.chdir(os.path.dirname(os.path.abspath(__file__)))
W, H = 16, 8
img = Image.new("RGB", (W, H))
img.putdata([(200, 30, 40) if x < W // 2 else (20, 60, 220) for y in range(H) for x in range(W)])
img.save("pic.bmp")
img.save("pic.gif")
img.save("pic.jpg", quality=100, subsampling=0)
img.save("pic.tif")
img.save("pic_lzw.tif", compression="tiff_lzw")
img.save("pic.png")
grey = Image.new("L", (W, H))
grey.putdata([10 * x + y for y in range(H) for x in range(W)])
grey.save("grey.png")
open("not_an_image.txt", "w").write("this is plain text, not a picture\n")

# JPEGs whose scans name Huffman tables that no table segment defines (a decoder that does not zero
# its tables reads whatever its memory held). Written by hand: an encoder never makes them.
def seg(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body


def dqt():
    return seg(0xDB, bytes([0]) + bytes([1] * 64))


def sof(kind, w, h, comps):  # comps: (id, sampling); all with quantisation table 0
    body = bytes([8]) + struct.pack(">HH", h, w) + bytes([len(comps)])
    for cid, sampling in comps:
        body += bytes([cid, sampling, 0])
    return seg(kind, body)


def dht(cls, tid):  # two codes of two bits: values 0 and 1
    return seg(0xC4, bytes([cls << 4 | tid]) + bytes([0, 2] + [0] * 14) + bytes([0, 1]))


def sos(comps, ss=0, se=63, ahal=0):  # comps: (id, DC table << 4 | AC table)
    body = bytes([len(comps)])
    for cid, tables in comps:
        body += bytes([cid, tables])
    return seg(0xDA, body + bytes([ss, se, ahal]))


def data(n, seed):  # entropy-coded bytes without 0xff (no markers inside)
    r = random.Random(seed)
    return bytes(r.randrange(0, 255) for _ in range(n))


SOI, EOI = b"\xff\xd8", b"\xff\xd9"
hostile = {
    # Baseline grey: tables 0 defined, the scan names DC table 1 and AC table 1.
    "undefined-huffman-grey.jpg": SOI + dqt() + sof(0xC0, 16, 16, [(1, 0x11)]) + dht(0, 0) + dht(1, 0)
    + sos([(1, 0x11)]) + data(256, 1) + EOI,
    # Colour 4:2:0 without any Huffman table; the scan names tables 3.
    "undefined-huffman-colour.jpg": SOI + dqt() + sof(0xC0, 32, 32, [(1, 0x22), (2, 0x11), (3, 0x11)])
    + sos([(1, 0x33), (2, 0x33), (3, 0x33)]) + data(512, 2) + EOI,
    # Progressive: a DC scan naming DC table 2, then an AC scan naming AC table 3; tables 0 defined.
    "undefined-huffman-progressive.jpg": SOI + dqt() + sof(0xC2, 16, 16, [(1, 0x11)]) + dht(0, 0) + dht(1, 0)
    + sos([(1, 0x20)], 0, 0, 0) + data(64, 3) + sos([(1, 0x03)], 1, 63, 0) + data(256, 4) + EOI,
}
for name, content in hostile.items():
    open(name, "wb").write(content)
