#!/usr/bin/env python3
"""The .deb that scripts/package.sh built holds what a staged install of its build tree holds,
at Debian's places, with the control data a SANE backend package needs.

usage: check_deb.py PKG_BUILD WORK SOURCE VERSION"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest as t


def deb_listing(deb):
    """Files and links of the package: path -> link target or None; plus the ownership seen."""
    found, owners = {}, set()
    for line in t.run(["dpkg-deb", "-c", deb]).stdout.splitlines():
        m = re.match(r"(\S+) (\S+)\s+\d+ \S+ \S+ \./(.*)$", line)
        t.check(m, f"unreadable dpkg-deb -c line: {line!r}")
        perms, owner, rest = m.groups()
        owners.add(owner)
        if perms.startswith("d"):
            continue
        if perms.startswith("l"):
            path, _, target = rest.partition(" -> ")
            found["/" + path] = target
        else:
            found["/" + rest] = None
    return found, owners


def body():
    build, work, source, version = sys.argv[1:5]
    debs = [f for f in os.listdir(os.path.join(build, "packages")) if f.endswith(".deb")]
    t.check(len(debs) == 1, f"expected one .deb in {build}/packages, found {debs}")
    deb = os.path.join(build, "packages", debs[0])
    arch = t.run(["dpkg", "--print-architecture"]).stdout.strip()
    t.check(debs[0] == f"{t.PACKAGE}_{version}-1_{arch}.deb", f"package file is named {debs[0]}")

    dirs = t.debian_dirs()
    stage = os.path.join(work, "stage")
    t.staged_install(build, stage)
    t.check_tree(stage, dirs, source, version)

    found, owners = deb_listing(deb)
    staged = t.tree_listing(stage)
    t.check(found == staged, "package and staged install differ:\n" + t.diff_layout(found, staged))
    t.check(owners == {"root/root"}, f"package files are owned by {owners}")

    def field(name):
        return t.run(["dpkg-deb", "-f", deb, name]).stdout.strip()

    t.check(field("Package") == t.PACKAGE, "wrong package name")
    t.check(field("Version") == f"{version}-1", f"version is {field('Version')}")
    t.check(field("Architecture") == arch, f"architecture is {field('Architecture')}")
    t.check(field("Section") == "libs", f"section is {field('Section')}")
    depends = {d.split()[0] for d in field("Depends").split(", ")}
    for need in ("libc6", "libstdc++6", "libsane1", "usbutils"):
        t.check(need in depends, f"Depends lacks {need}: {field('Depends')}")
    desc = field("Description").splitlines()
    t.check(len(desc) >= 2 and "mq-4410" in desc[0], f"description lacks a synopsis or a body: {desc}")

    control = os.path.join(work, "control")
    t.run(["dpkg-deb", "-e", deb, control])
    conffiles = open(os.path.join(control, "conffiles")).read()
    t.check(conffiles == "/etc/sane.d/dll.d/mq4410\n", f"conffiles lists {conffiles!r}")

    # The package ships the library stripped; the staged one still has its symbols.
    root = os.path.join(work, "root")
    t.run(["dpkg-deb", "-x", deb, root])
    lib = f"{dirs['libdir']}/sane/{t.LIBRARY}.0.1"
    sections = t.run(["readelf", "-S", "-W", root + lib]).stdout
    t.check(".symtab" not in sections and ".debug_info" not in sections, f"packaged {lib} is not stripped")
    t.check(".symtab" in t.run(["readelf", "-S", "-W", stage + lib]).stdout,
            "staged library has no symbol table: nothing was left to strip, so the check proves nothing")
    command = f"{dirs['bindir']}/{t.CHECK}"
    t.check(".symtab" not in t.run(["readelf", "-S", "-W", root + command]).stdout, f"packaged {command} is not stripped")


t.main(body)
