#!/usr/bin/python3
# Writes mask.png: the light mask of the sample printer, a 3840 x 2400 grey image that keeps all of
# the light in the middle of the display and about 85 % in the corners (a typical LED array falloff).
# Needs Debian's python3-pil: run with /usr/bin/python3.
from PIL import Image

W, H = 3840, 2400
img = Image.new("L", (W, H))
cx, cy = (W - 1) / 2, (H - 1) / 2
rmax2 = cx * cx + cy * cy
row = bytearray(W)
data = bytearray()
for y in range(H):
    dy2 = (y - cy) ** 2
    for x in range(W):
        row[x] = round(255 - 38 * ((x - cx) ** 2 + dy2) / rmax2)
    data += row
img.frombytes(bytes(data))
img.save("mask.png", optimize=True)
