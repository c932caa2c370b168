#!/usr/bin/python3
"""Scans through libinsane over GObject introspection, as the document manager Paperwork does.

Arguments: DEVICE DPI
libinsane puts its own names and defaults on a backend's sources and modes, so this prints what
it shows a user: the device, each source with its type, the modes. It then sets colour, DPI and
a 30 x 20 mm area, scans one page from the front of the feeder (simplex.raw) and a duplex batch
of two sheets until the feeder is empty (duplex-1.raw ...), printing each page's size, and writes
the raw pixels for the caller's checksums. Exits non-zero with a message on any surprise.
"""
import sys

import gi

gi.require_version("Libinsane", "1.0")
from gi.repository import GObject, Libinsane  # noqa: E402


class Logger(GObject.GObject, Libinsane.Logger):
    """Passes on warnings and errors only: libinsane's debug lines would bury the output."""

    def do_log(self, level, msg):
        if level >= Libinsane.LogLevel.WARNING:
            print("libinsane:", msg, file=sys.stderr)


def options(item):
    return {o.get_name(): o for o in item.get_options()}


def scan(source, prefix):
    """Scans until the feeder is empty; returns the number of pages."""
    session = source.scan_start()
    pages = 0
    while not session.end_of_feed():
        params = session.get_scan_parameters()
        data = bytearray()
        while not session.end_of_page():
            data += session.read_bytes(65536).get_data()
        if params.get_format() != Libinsane.ImgFormat.RAW_RGB_24:
            sys.exit("page format %s" % params.get_format())
        if len(data) != params.get_image_size():
            sys.exit("%d bytes for a page of %d" % (len(data), params.get_image_size()))
        pages += 1
        name = "%s%d.raw" % (prefix, pages)
        with open(name, "wb") as f:
            f.write(data)
        print("page %s %dx%d" % (name, params.get_width(), params.get_height()))
        if pages > 10:
            sys.exit("the feeder never ran empty")
    return pages


def main():
    device, dpi = sys.argv[1], int(sys.argv[2])
    Libinsane.register_logger(Logger())
    api = Libinsane.Api.new_safebet()
    ids = [d.get_dev_id() for d in api.list_devices(Libinsane.DeviceLocations.ANY)]
    wanted = "sane:" + device
    if wanted not in ids:
        sys.exit("%s not among the devices %s" % (wanted, ids))
    dev = api.get_device(wanted)
    sources = {s.get_name(): s for s in dev.get_children()}
    for name, s in sorted(sources.items()):
        print("source %s %s" % (name, s.get_item_type().value_nick))
    any_source = next(iter(sources.values()))
    print("modes %s" % "|".join(options(any_source)["mode"].get_constraint()))

    pages = {}
    for name, sheets, prefix in (("feeder Front", 1, "simplex-"), ("feeder Duplex", 2, "duplex-")):
        if name not in sources:
            sys.exit("no source %r" % name)
        opts = options(sources[name])
        for option, value in (("mode", "Color"), ("resolution", dpi), ("tl-x", 0.0), ("tl-y", 0.0),
                              ("br-x", 30.0), ("br-y", 20.0), ("sheets", sheets)):
            opts[option].set_value(value)
        pages[name] = scan(sources[name], prefix)
    dev.close()
    api.cleanup()
    print("batch of %d pages" % pages["feeder Duplex"])


if __name__ == "__main__":
    main()
