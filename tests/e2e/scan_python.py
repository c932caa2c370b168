#!/usr/bin/python3
"""Scans one page through Debian's python-sane and checks it on the way.

Arguments: DEVICE OUT WIDTH HEIGHT X,Y,VALUE...
Opens DEVICE, sets gray mode, 100 dpi and a 50 x 40 mm area, scans one page, checks that the
image is WIDTH x HEIGHT grey pixels and that each listed pixel has its VALUE, and writes the
raw pixels to OUT for the caller's checksum. Exits non-zero with a message on any mismatch.
"""
import sys

import sane


def main():
    device, out = sys.argv[1], sys.argv[2]
    width, height = int(sys.argv[3]), int(sys.argv[4])
    pixels = [tuple(int(v) for v in p.split(",")) for p in sys.argv[5:]]

    sane.init()
    names = [d[0] for d in sane.get_devices()]
    if device not in names:
        sys.exit("%s not among the devices %s" % (device, names))
    dev = sane.open(device)
    dev.mode = "Gray"
    dev.resolution = 100
    dev.br_x = 50.0
    dev.br_y = 40.0
    if (dev.mode, dev.resolution) != ("Gray", 100):
        sys.exit("options read back as %r, %r" % (dev.mode, dev.resolution))

    fmt, last, size, depth, bpl = dev.get_parameters()
    if (fmt, size, depth) != ("gray", (width, height), 8):
        sys.exit("parameters %r" % ((fmt, last, size, depth, bpl),))
    image = dev.scan()
    if image.mode != "L" or image.size != (width, height):
        sys.exit("image %s %r, expected L %r" % (image.mode, image.size, (width, height)))
    for x, y, value in pixels:
        got = image.getpixel((x, y))
        if got != value:
            sys.exit("pixel (%d, %d) is %d, expected %d" % (x, y, got, value))
    with open(out, "wb") as f:
        f.write(image.tobytes())
    dev.close()
    sane.exit()
    print("scanned %dx%d" % image.size)


if __name__ == "__main__":
    main()
