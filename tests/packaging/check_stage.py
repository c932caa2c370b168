#!/usr/bin/env python3
"""A staged install of this build tree puts exactly the backend's files under the configured
prefix, bindir, libdir, sysconfdir, mandir and datadir, inside DESTDIR.

usage: check_stage.py BUILD WORK SOURCE VERSION PREFIX BINDIR LIBDIR SYSCONFDIR DATADIR MANDIR
(the directories as absolute paths, as configured)"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pkgtest as t


def body():
    build, work, source, version, prefix, bindir, libdir, sysconfdir, datadir, mandir = sys.argv[1:11]
    # udev reads its rules outside the /usr prefix; under any other prefix they stay inside it.
    udevdir = t.debian_udevdir() if prefix == "/usr" else f"{prefix}/lib/udev"
    dirs = dict(bindir=bindir, libdir=libdir, sysconfdir=sysconfdir, udevdir=udevdir, datadir=datadir, mandir=mandir)
    stage = os.path.join(work, "stage")
    t.staged_install(build, stage)
    t.check_tree(stage, dirs, source, version)


t.main(body)
