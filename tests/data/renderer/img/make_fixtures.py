#!/usr/bin/python3
"""Writes the image-loading fixtures with PIL (run with Debian's /usr/bin/python3 from this folder).

All show the same 16 x 8 picture: the left half red (200, 30, 40), the right half blue (20, 60, 220),
except grey.png, a plain 8-bit grey ramp (value 10 * x + y).
"""
import os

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
