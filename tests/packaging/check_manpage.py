#!/usr/bin/env python3
"""sane-mq4410(5) renders with man -l without a warning, has the sections SANE's pages have,
and quotes only log lines that the library really writes.

usage: check_manpage.py SOURCE"""

import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest as t

SECTIONS = ["NAME", "DESCRIPTION", "DEVICE NAMES", "CONFIGURATION", "FILES", "LOGGING", "ENVIRONMENT", "BUGS",
            "SEE ALSO", "AUTHOR"]
MENTIONS = [
    "/etc/sane.d/dll.d/mq4410",
    "libsane-mq4410.so.1",
    "/opt/Orvix/lib/mq4410/orvixsc_backendmq4410",
    "/opt/Orvix/lib/mq4410/mq4410/orvixsc_backendmq4410",
    "/tmp/libsane-mq4410.log",
    "60-libsane-mq4410.rules",
    "SANE_CONFIG_DIR",
    "mq4410:libusb:002:010",
    "sane(7)",
    "sane-dll(5)",
    "scanimage(1)",
]


def body():
    source = sys.argv[1]
    page = os.path.join(source, "docs/sane-mq4410.5")
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    p = t.run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
    t.check(p.stderr == "", f"man -l warns:\n{p.stderr}")
    text = p.stdout
    headings = [l for l in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", l)]
    t.check(headings == SECTIONS, f"sections are {headings}, expected {SECTIONS}")
    for m in MENTIONS:
        t.check(m in text, f"rendered page does not mention {m}")
    # Copied from the page into a terminal, a path or log line must be plain ASCII hyphens.
    t.check("\u2010" not in text and "\u2212" not in text, "rendered page has typographic hyphens or minus signs")

    # Every log line that the page tells readers to look for is a format the library writes.
    code = "".join(open(f, errors="replace").read()
                   for d in ("backend", "devices", "proxy", "log") for f in glob.glob(os.path.join(source, d, "*.cpp")))
    logging = text.split("\nLOGGING\n", 1)[1].split("\nENVIRONMENT\n", 1)[0]
    quoted = re.findall(r"^ {7}(\S.*?)\s*$", logging, re.M)
    quoted = [q for q in quoted if q.endswith(("error", "NULL", "return -1", "connected."))]
    t.check(len(quoted) >= 8, f"expected the page's list of log lines, found {quoted}")
    for q in quoted:
        fmt = q.replace("g_devices.index(name) return -1", "g_devices.index(%s) return %d")
        fmt = fmt.replace('"', '\\"')
        t.check(fmt in code, f"the page quotes the log line {q!r}, which the library does not write")


t.main(body)
