#!/usr/bin/python3
"""Sets Lineart and then its threshold through Debian's python-sane, and scans one page.

Arguments: DEVICE THRESHOLD WIDTH HEIGHT X,Y,BLACK...
Opens DEVICE with Color mode, where the threshold is inactive; sets Lineart, which makes
python-sane read the options again, sets the threshold and a 50 x 40 mm area at 100 dpi, scans
one page and checks that it is WIDTH x HEIGHT and that each listed pixel is black (BLACK 1) or
white (0). Exits non-zero with a message on any mismatch.
"""
import sys

import sane


def main():
    device, threshold = sys.argv[1], int(sys.argv[2])
    width, height = int(sys.argv[3]), int(sys.argv[4])
    pixels = [tuple(int(v) for v in p.split(",")) for p in sys.argv[5:]]

    sane.init()
    dev = sane.open(device)
    if dev["threshold"].is_active() or not dev["brightness"].is_active():
        sys.exit("in Color: threshold active %s, brightness active %s"
                 % (dev["threshold"].is_active(), dev["brightness"].is_active()))
    dev.mode = "Lineart"
    if not dev["threshold"].is_active() or dev["brightness"].is_active():
        sys.exit("in Lineart: threshold active %s, brightness active %s"
                 % (dev["threshold"].is_active(), dev["brightness"].is_active()))
    dev.threshold = threshold
    dev.resolution = 100
    dev.br_x = 50.0
    dev.br_y = 40.0
    if dev.threshold != threshold:
        sys.exit("threshold reads back as %r" % dev.threshold)

    fmt, last, size, depth, bpl = dev.get_parameters()
    if (fmt, size, depth) != ("gray", (width, height), 1):
        sys.exit("parameters %r" % ((fmt, last, size, depth, bpl),))
    image = dev.scan()
    if image.size != (width, height):
        sys.exit("image %s %r, expected %r" % (image.mode, image.size, (width, height)))
    for x, y, black in pixels:
        got = image.getpixel((x, y))
        if (got == 0) != bool(black):
            sys.exit("pixel (%d, %d) is %d, expected %s" % (x, y, got, "black" if black else "white"))
    dev.close()
    sane.exit()
    print("scanned %dx%d at threshold %d" % (image.size + (threshold,)))


if __name__ == "__main__":
    main()
