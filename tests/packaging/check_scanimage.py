#!/usr/bin/env python3
"""scanimage, through Debian's dll backend, lists and scans the simulated scanner with the
installed library: SANE_CONFIG_DIR is the installed sane.d (its dll.d entry alone names the
backend) and LD_LIBRARY_PATH the installed SANE backend directory.

The installed library starts its backend program under /opt/Orvix/lib and logs to /tmp, so the
scans run in a private mount namespace with fresh tmpfs mounts on /opt (holding the simulator as
the backend program) and on /tmp (holding the log). The cases then check the man page's word on
the two program paths, the log lines of a missing program and switching the log off.

usage: check_scanimage.py stage|deb PKG_BUILD WORK SIM"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest as t

LOG = "/tmp/libsane-mq4410.log"
PROGRAM_DIR = "/opt/Orvix/lib/mq4410"
FIRST = f"{PROGRAM_DIR}/orvixsc_backendmq4410"
SECOND = f"{PROGRAM_DIR}/mq4410/orvixsc_backendmq4410"
DEVICE = "mq4410:libusb:002:010"
INSIDE = "/opt/mq4410-test"  # where the work folder is seen inside the namespace


def read_pnm(path):
    """Parses a binary PNM file; returns (magic, width, height, body length)."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    want = 3 if data[:2] == b"P4" else 4
    while len(fields) < want:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end].decode())
        pos = end
    body = len(data) - pos - 1
    return fields[0], int(fields[1]), int(fields[2]), body


def scanimage(env, *args, ok=True):
    p = subprocess.run(["scanimage", *args], env=env, capture_output=True, text=True, timeout=120)
    if ok and p.returncode != 0:
        raise t.Failure(f"scanimage {' '.join(args)} exited {p.returncode}\n{p.stdout}\n{p.stderr}\n{log_text()}")
    return p


def log_text():
    return open(LOG, newline="").read() if os.path.exists(LOG) else "(no log file)"


def check_command(env, libdir, want):
    """Runs the installed mq4410-check: each named line must hold its text. The machine's own
    /dev/bus/usb decides the device line, and that line alone the exit status."""
    p = subprocess.run([f"{INSIDE}/root/usr/bin/{t.CHECK}"], env=env, capture_output=True, text=True, timeout=60)
    lines = {l.split(": ", 1)[0]: l for l in p.stdout.splitlines()}
    for head, text in want.items():
        t.check(head in lines and text in lines[head], f"mq4410-check has no line {head}: ...{text}...:\n{p.stdout}")
    device = lines.get("ok   device libusb:002:010") or lines.get("FAIL device libusb:002:010")
    t.check(device is not None and "/dev/bus/usb/002/010" in device, f"no device line:\n{p.stdout}")
    fails = [l for l in p.stdout.splitlines() if l.startswith("FAIL")]
    t.check(p.returncode == (1 if fails else 0), f"mq4410-check exited {p.returncode}:\n{p.stdout}{p.stderr}")


def inner(work, sim, libdir):
    # The simulator and the work folder first, while the build tree can still be reached
    # (it may itself lie under /tmp).
    t.run(["mount", "-t", "tmpfs", "tmpfs", "/opt"])
    os.makedirs(PROGRAM_DIR)
    os.makedirs(INSIDE)
    t.run(["mount", "--bind", work, INSIDE])
    shutil.copy(sim, FIRST)
    t.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"])

    env = {
        "PATH": f"{INSIDE}/bin:/usr/bin:/bin",
        "SANE_CONFIG_DIR": f"{INSIDE}/root/etc/sane.d",
        "LD_LIBRARY_PATH": f"{INSIDE}/root{libdir}/sane",
        "HOME": INSIDE,
        "LC_ALL": "C.UTF-8",
    }
    open(LOG, "w").close()

    p = scanimage(env, "-L")
    t.check(f"device `{DEVICE}' is a Orvix mq-4410 sheetfed scanner" in p.stdout,
            f"scanimage -L does not list the simulated scanner:\n{p.stdout}\n{p.stderr}\n{log_text()}")

    page = f"{INSIDE}/page.pnm"
    scanimage(env, "-d", DEVICE, "--mode", "Gray", "--resolution", "100", "-x", "50", "-y", "30",
              "--format=pnm", "-o", page)
    magic, width, height, body = read_pnm(page)
    t.check(magic == "P5" and width > 150 and height > 90, f"unexpected page: {magic} {width}x{height}")
    t.check(body == width * height, f"page body has {body} bytes, expected {width}x{height}")

    log = log_text()
    for line in ("sane_mq4410_init start", "sane_mq4410_open start",
                 f"execl({FIRST} -libusb libusb:002:010 -name mq-4410 -backend BACEND_NAME NULL);"):
        t.check(line in log, f"log lacks {line!r}:\n{log}")

    # The installed command finds what scanimage just used, at the installed paths.
    check_command(env, libdir, {
        "ok   lsusb": f"mq-4410 on bus 002 device 010 as {DEVICE}",
        "ok   dll entry": f"mq4410 enabled in {INSIDE}/root/etc/sane.d/dll.d/mq4410",
        "ok   library": f"the loader finds {INSIDE}/root{libdir}/sane/{t.LIBRARY}",
        "ok   program mq-4410": f"{FIRST} (",
        "info log": f"on: front-ends of root started from now on write {LOG}",
    })

    # Without the first path the second one is used without a test.
    os.makedirs(os.path.dirname(SECOND))
    os.rename(FIRST, SECOND)
    open(LOG, "w").close()
    scanimage(env, "-d", DEVICE, "--mode", "Lineart", "--resolution", "100", "-x", "40", "-y", "20",
              "--format=pnm", "-o", page)
    magic, width, height, body = read_pnm(page)
    t.check(magic == "P4" and body == (width + 7) // 8 * height, f"unexpected lineart page: {magic} {width}x{height}")
    t.check(f"execl({SECOND} " in log_text(), f"second program path not used:\n{log_text()}")

    # No program at all: open fails, and the log says why in the lines the man page quotes.
    os.remove(SECOND)
    check_command(env, libdir, {"FAIL program mq-4410": f"neither {FIRST} nor {SECOND} exists"})
    open(LOG, "w").close()
    p = scanimage(env, "-d", DEVICE, "--format=pnm", "-o", page, ok=False)
    t.check(p.returncode != 0, "scanimage succeeded without a backend program")
    log = log_text()
    t.check("execl() error No such file or directory" in log and "run_backend_process() error" in log,
            f"log does not explain the failed open:\n{log}")

    # Deleting the log file switches logging off for the next front-end.
    os.remove(LOG)
    scanimage(env, "-L")
    t.check(not os.path.exists(LOG), "a new front-end wrote a log although the file had been deleted")


def body():
    if len(sys.argv) == 5 and sys.argv[1] == "--inner":
        inner(*sys.argv[2:5])
        return
    kind, build, work, sim = sys.argv[1:5]
    if not os.path.isdir("/opt"):
        t.skip("there is no /opt to mount the backend program's folder over")
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode:
        t.skip("no private mount namespace can be had here (needs root or user namespaces); "
               "the installed library only looks for its backend program under /opt/Orvix/lib")

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "root")
    if kind == "stage":
        t.staged_install(build, root)
    else:
        debs = [f for f in os.listdir(os.path.join(build, "packages")) if f.endswith(".deb")]
        t.check(len(debs) == 1, f"expected one .deb in {build}/packages, found {debs}")
        t.run(["dpkg-deb", "-x", os.path.join(build, "packages", debs[0]), root])

    os.makedirs(os.path.join(work, "bin"))
    lsusb = os.path.join(work, "bin", "lsusb")
    with open(lsusb, "w") as f:
        f.write("#!/bin/sh\n"
                "echo 'Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub'\n"
                "echo 'Bus 002 Device 010: ID 7e3a:2b07 Orvix mq-4410'\n")
    os.chmod(lsusb, 0o755)

    libdir = t.debian_dirs()["libdir"]
    t.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__), "--inner",
           os.path.abspath(work), os.path.abspath(sim), libdir], timeout=600)


t.main(body)
