#!/usr/bin/python3
"""Scans one page through python-sane after setting its effective ids to another user's.

Arguments: DEVICE OUT UID GID
Keeps its real ids (root's) and sets its effective group and user ids to GID and UID, as a
front-end that acts for another user does. Opens DEVICE, scans a grey 50 x 40 mm page at 100 dpi,
and while the page is open prints the Uid, Gid, CapPrm and CapEff lines of the backend program's
/proc status (the program is this process's child). Writes the raw pixels to OUT.
"""
import os
import sys

import sane


def children():
    """The processes whose parent is this one."""
    me = str(os.getpid())
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The parent pid is the second field after the parenthesised command name.
        if stat[stat.rindex(")") + 2:].split()[1] == me:
            out.append(int(entry))
    return out


def main():
    device, out, uid, gid = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.setegid(gid)
    os.seteuid(uid)
    print("front-end ids %r %r" % (os.getresuid(), os.getresgid()))

    sane.init()
    dev = sane.open(device)
    dev.mode = "Gray"
    dev.resolution = 100
    dev.br_x = 50.0
    dev.br_y = 40.0
    dev.start()
    kids = children()
    if len(kids) != 1:
        sys.exit("expected one backend program, found %r" % kids)
    with open("/proc/%d/status" % kids[0]) as f:
        for line in f:
            if line.split(":")[0] in ("Uid", "Gid", "CapPrm", "CapEff"):
                print("program " + line.rstrip("\n"))
    image = dev.snap()
    with open(out, "wb") as f:
        f.write(image.tobytes())
    dev.close()
    sane.exit()
    print("scanned %dx%d" % image.size)


if __name__ == "__main__":
    main()
