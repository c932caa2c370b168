#!/usr/bin/env python3
"""The udev rule marks the mq-4410, and only it, as a SANE scanner, so that Debian's own rules
grant the seat's user (uaccess) and the scanner group access.

udevadm runs the real rule set against a made-up USB device in a private mount namespace whose
/sys, /dev and /run are fresh tmpfs mounts, so that nothing on the machine is touched.

usage: check_udev.py RULE_FILE"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest as t

DEVICE = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1"

# vendor, product, matched
CASES = [
    ("7e3a", "2b07", True),
    ("7e3a", "2b08", False),
    ("7e3b", "2b07", False),
]


def fake_usb_device(vendor, product):
    os.makedirs("/sys/bus/usb/devices")
    os.makedirs(DEVICE)
    os.symlink("../../../../bus/usb", f"{DEVICE}/subsystem")
    with open(f"{DEVICE}/uevent", "w") as f:
        f.write("MAJOR=189\nMINOR=137\nDEVNAME=bus/usb/002/010\nDEVTYPE=usb_device\n"
                f"DRIVER=usb\nPRODUCT={vendor}/{product}/100\nTYPE=0/0/0\nBUSNUM=002\nDEVNUM=010\n")
    for name, value in (("idVendor", vendor), ("idProduct", product), ("busnum", "2"), ("devnum", "10")):
        with open(f"{DEVICE}/{name}", "w") as f:
            f.write(value + "\n")


def inner(rule_text, vendor, product):
    """Runs inside the namespace: prints udevadm's view of the device."""
    for target in ("/sys", "/dev", "/run", "/etc/udev/rules.d"):
        t.run(["mount", "-t", "tmpfs", "tmpfs", target])
    with open("/etc/udev/rules.d/60-libsane-mq4410.rules", "w") as f:
        f.write(rule_text)
    fake_usb_device(vendor, product)
    env = dict(os.environ, SYSTEMD_DEVICE_VERIFY_SYSFS="0")
    p = t.run(["udevadm", "test", "--action=add", DEVICE], env=env)
    print(p.stdout)


def body():
    if len(sys.argv) == 5 and sys.argv[1] == "--inner":
        inner(open(sys.argv[2]).read(), sys.argv[3], sys.argv[4])
        return
    rule = sys.argv[1]
    if not shutil.which("udevadm"):
        t.skip("udevadm is not installed (Debian package udev)")
    for needed in ("70-uaccess.rules", "99-libsane1.rules"):
        if not any(os.path.exists(f"{d}/rules.d/{needed}") for d in ("/lib/udev", "/usr/lib/udev")):
            t.skip(f"Debian's {needed} is not installed, so there is nothing for the rule to feed")
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode:
        t.skip("no private mount namespace can be had here (needs root or user namespaces)")

    for vendor, product, matched in CASES:
        p = t.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                   "--inner", rule, vendor, product])
        props = dict(l.split("=", 1) for l in p.stdout.splitlines() if "=" in l and not l.startswith(" "))
        t.check(props.get("PRODUCT", "").startswith(f"{vendor}/{product}/"),
                f"udevadm did not see the made-up device {vendor}:{product}:\n{p.stdout}")
        what = f"device {vendor}:{product}"
        if matched:
            t.check(props.get("libsane_matched") == "yes", f"{what}: libsane_matched not set:\n{p.stdout}")
            t.check("uaccess" in props.get("TAGS", "").split(":"), f"{what}: no uaccess tag:\n{p.stdout}")
            t.check("setfacl -m g:scanner:rw" in p.stdout, f"{what}: scanner group rule not run:\n{p.stdout}")
        else:
            t.check("libsane_matched" not in props, f"{what} is claimed by the rule:\n{p.stdout}")


t.main(body)
