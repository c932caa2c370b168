#!/usr/bin/python3
"""Reads an option that the backend program refuses through Debian's python-sane.

Arguments: DEVICE
In Color mode the simulator refuses a get of the threshold, which Lineart alone makes active.
python-sane's own attribute access refuses inactive options itself, so the value is asked for
with the low-level get_option, which is one sane_control_option call. Prints "refused: " and the
error python-sane raises, or "value: " and the value it was handed; then the brightness, which
the program answers, to show the handle works on.
"""
import sys

import sane


def main():
    device = sys.argv[1]
    sane.init()
    dev = sane.open(device)
    index = dev["threshold"].index
    try:
        print("value: %r" % (dev.dev.get_option(index),))
    except sane._sane.error as e:
        print("refused: %s" % (e,))
    print("brightness: %r" % (dev.brightness,))
    dev.close()
    sane.exit()


main()
