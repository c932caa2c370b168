#!/usr/bin/env python3
"""sane-mq4410(5) renders with man -l without a warning, has the sections SANE's pages have,
and quotes only log lines that the library really writes. With --command, mq4410-check(1)
renders without a warning and lists the checks and options that the built command has.

usage: check_manpage.py SOURCE [--command MQ4410_CHECK]"""

import glob
import os
import re
import subprocess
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


CHECK_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                  "SEE ALSO", "AUTHOR"]


def render(page, sections):
    """The page as man shows it, failing on any warning or on other sections than expected."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    p = t.run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
    t.check(p.stderr == "", f"man -l warns:\n{p.stderr}")
    text = p.stdout
    headings = [l for l in text.splitlines() if re.fullmatch(r"[A-Z][A-Z ]+", l)]
    t.check(headings == sections, f"sections are {headings}, expected {sections}")
    # Copied from the page into a terminal, a path, command or log line must be plain ASCII hyphens.
    t.check("\u2010" not in text and "\u2212" not in text, "rendered page has typographic hyphens or minus signs")
    return text


def section(text, name, following):
    return text.split(f"\n{name}\n", 1)[1].split(f"\n{following}\n", 1)[0]


def check_command_page(source, command):
    text = render(os.path.join(source, "docs/mq4410-check.1"), CHECK_SECTIONS)
    # The checks the page lists are the ones the command runs, in its order: with an empty root
    # and no lsusb every check prints its line.
    empty = os.path.abspath("empty-root")
    os.makedirs(empty, exist_ok=True)
    p = subprocess.run([command, "--root", empty], env={"PATH": empty}, capture_output=True, text=True)
    t.check(p.returncode == 1, f"{command} on an empty root exited {p.returncode}:\n{p.stdout}{p.stderr}")
    printed = [l[5:].split(": ", 1)[0] for l in p.stdout.splitlines()]
    # The page's list: the tags of the description's paragraphs, a model or name after program and
    # device left out.
    source_text = open(os.path.join(source, "docs/mq4410-check.1")).read()
    description = source_text.split("\n.SH DESCRIPTION\n", 1)[1].split("\n.SH", 1)[0]
    listed = [re.sub(r'^\.BI? ([^"]*?) *(?:"[^"]*")?$', r"\1", tag)
              for tag in re.findall(r"^\.TP\n(.*)$", description, re.M)]
    t.check(listed == printed, f"the page lists the checks {listed}, the command prints {printed}")
    # The options in the synopsis are the ones the command's usage names.
    usage = t.run([command, "--help"]).stdout
    for option in re.findall(r"--\w+", section(text, "SYNOPSIS", "DESCRIPTION")):
        t.check(option in usage, f"the page offers {option}, the command's usage does not: {usage}")
    t.check(set(re.findall(r"--\w+", usage)) <= set(re.findall(r"--\w+", text)), f"usage {usage} has undocumented options")


def body():
    source = sys.argv[1]
    if len(sys.argv) == 4 and sys.argv[2] == "--command":
        check_command_page(source, sys.argv[3])
        return
    text = render(os.path.join(source, "docs/sane-mq4410.5"), SECTIONS)
    for m in MENTIONS:
        t.check(m in text, f"rendered page does not mention {m}")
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
