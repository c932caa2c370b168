"""Shared helpers of the install and package tests: the layout an install must have, and the
checks of what it holds."""

import gzip
import os
import re
import shutil
import stat
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for these cases

LIBRARY = "libsane-mq4410.so.1"
PACKAGE = "libsane-mq4410"
CHECK = "mq4410-check"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def run(cmd, **kw):
    """Runs a command, failing the test with its output when it fails."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    p = subprocess.run(cmd, **kw)
    if p.returncode != 0:
        raise Failure(f"{' '.join(map(str, cmd))} exited {p.returncode}\n{p.stdout}\n{p.stderr}")
    return p


def main(body):
    """Runs a test body: a Failure is a failed test, SystemExit(SKIP) a skipped one."""
    try:
        body()
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
    print("PASS")


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def multiarch():
    return run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip()


def debian_udevdir():
    return run(["pkg-config", "--variable=udevdir", "udev"]).stdout.strip()


def debian_dirs():
    """Where Debian wants each part of a SANE backend package."""
    return {
        "bindir": "/usr/bin",
        "libdir": f"/usr/lib/{multiarch()}",
        "sysconfdir": "/etc",
        "udevdir": debian_udevdir(),
        "datadir": "/usr/share",
        "mandir": "/usr/share/man",
    }


def expected_layout(dirs):
    """Every file and symbolic link that an install holds: path -> link target (None for a file)."""
    sane = f"{dirs['libdir']}/sane"
    doc = f"{dirs['datadir']}/doc/{PACKAGE}"
    return {
        f"{sane}/{LIBRARY}.0.1": None,
        f"{sane}/{LIBRARY}": f"{LIBRARY}.0.1",
        f"{dirs['bindir']}/{CHECK}": None,
        f"{dirs['sysconfdir']}/sane.d/dll.d/mq4410": None,
        f"{dirs['udevdir']}/rules.d/60-libsane-mq4410.rules": None,
        f"{dirs['datadir']}/sane/descriptions-external/mq4410.desc": None,
        f"{dirs['datadir']}/metainfo/example.mq4410.libsane_mq4410.metainfo.xml": None,
        f"{dirs['datadir']}/lintian/overrides/{PACKAGE}": None,
        f"{dirs['mandir']}/man5/sane-mq4410.5.gz": None,
        f"{dirs['mandir']}/man1/{CHECK}.1.gz": None,
        f"{doc}/copyright": None,
        f"{doc}/changelog.Debian.gz": None,
    }


def staged_install(build, destdir):
    """Installs a build tree into a fresh DESTDIR with cmake --install."""
    shutil.rmtree(destdir, ignore_errors=True)
    env = dict(os.environ, DESTDIR=destdir)
    run(["cmake", "--install", build], env=env)


def tree_listing(root):
    """The files and symbolic links under root: absolute path in the tree -> link target or None."""
    found = {}
    for top, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(top, d))]:
            full = os.path.join(top, name)
            rel = "/" + os.path.relpath(full, root)
            found[rel] = os.readlink(full) if os.path.islink(full) else None
    return found


def diff_layout(found, expected):
    lines = []
    for p in sorted(set(found) | set(expected)):
        if p not in found:
            lines.append(f"  missing: {p}")
        elif p not in expected:
            lines.append(f"  unexpected: {p}")
        elif found[p] != expected[p]:
            lines.append(f"  {p}: link to {found[p]!r}, expected {expected[p]!r}")
    return "\n".join(lines)


def readelf_dynamic(path):
    return run(["readelf", "-d", "-W", path]).stdout


def check_tree(root, dirs, source_dir, version):
    """Checks an installed tree against the layout for dirs and against the sources."""
    found = tree_listing(root)
    expected = expected_layout(dirs)
    check(found == expected, "installed files differ from the expected layout:\n" + diff_layout(found, expected))

    command = f"{dirs['bindir']}/{CHECK}"
    for p, target in expected.items():
        if target is None:
            mode = stat.S_IMODE(os.lstat(root + p).st_mode)
            want = 0o755 if p == command else 0o644
            check(mode == want, f"{p} has mode {mode:o}, expected {want:o}")

    lib = root + f"{dirs['libdir']}/sane/{LIBRARY}.0.1"
    dyn = readelf_dynamic(lib)
    check(f"Library soname: [{LIBRARY}]" in dyn, f"soname of {lib} is not {LIBRARY}:\n{dyn}")
    check("RPATH" not in dyn and "RUNPATH" not in dyn, f"{lib} keeps a library search path:\n{dyn}")
    check("libsane.so" not in dyn, f"{lib} links a SANE library:\n{dyn}")
    # Both flavours of the library have the same file name; only the one rooted in /opt/Orvix/lib
    # may be installed.
    # So must the command, which reports the library's paths.
    for built in (lib, root + command):
        with open(built, "rb") as f:
            data = f.read()
        check(b"/opt/Orvix/lib" in data and b"./opt\0" not in data,
              f"{built} is not the flavour with the backend root /opt/Orvix/lib")

    dll = open(root + f"{dirs['sysconfdir']}/sane.d/dll.d/mq4410").read().splitlines()
    entries = [l.strip() for l in dll if l.strip() and not l.lstrip().startswith("#")]
    check(entries == ["mq4410"], f"dll.d entry names {entries}, expected ['mq4410']")
    check(any(l.lstrip().startswith("#") for l in dll), "dll.d entry has no comment line")

    man_gz = root + f"{dirs['mandir']}/man5/sane-mq4410.5.gz"
    check_man_gz = root + f"{dirs['mandir']}/man1/{CHECK}.1.gz"
    changelog_gz = root + f"{dirs['datadir']}/doc/{PACKAGE}/changelog.Debian.gz"
    for gz in (man_gz, check_man_gz, changelog_gz):
        head = open(gz, "rb").read(10)
        # No file name (flag bit 3) and no time stamp (bytes 4-7), so that builds are reproducible.
        check(head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0", f"{gz} carries a name or time stamp")
    with gzip.open(man_gz) as f:
        check(f.read() == open(os.path.join(source_dir, "docs/sane-mq4410.5"), "rb").read(),
              "installed man page differs from docs/sane-mq4410.5")
    with gzip.open(check_man_gz) as f:
        check(f.read() == open(os.path.join(source_dir, f"docs/{CHECK}.1"), "rb").read(),
              f"installed man page differs from docs/{CHECK}.1")
    with gzip.open(changelog_gz, "rt") as f:
        top = f.readline()
    check(top.startswith(f"{PACKAGE} ({version}-"), f"changelog's latest entry is not version {version}: {top!r}")

    check_desc(root + f"{dirs['datadir']}/sane/descriptions-external/mq4410.desc", version)
    meta = open(root + f"{dirs['datadir']}/metainfo/example.mq4410.libsane_mq4410.metainfo.xml").read()
    check("<modalias>usb:v7E3Ap2B07d*</modalias>" in meta, "metainfo does not provide the scanner's modalias")


def check_desc(path, version):
    """The SANE description file: the keywords sane-desc needs, in its order, with our values."""
    fields = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith(";"):
            key, _, rest = line.partition(" ")
            fields.append((key, rest.strip()))
    keys = [k for k, _ in fields]
    check(keys[0] == ":backend", f"{path}: first keyword is {keys[0]}, expected :backend")
    values = dict(fields)
    want = {
        ":backend": '"mq4410"',
        ":version": f'"{version}"',
        ":manpage": '"sane-mq4410"',
        ":devicetype": ":scanner",
        ":mfg": '"Orvix"',
        ":model": '"mq-4410"',
        ":interface": '"USB"',
        ":usbid": '"0x7e3a" "0x2b07"',
    }
    for k, v in want.items():
        check(values.get(k) == v, f"{path}: {k} is {values.get(k)!r}, expected {v!r}")
    check(values.get(":status") in (":unsupported", ":untested", ":minimal", ":basic", ":good", ":complete"),
          f"{path}: :status {values.get(':status')!r} is not a sane-desc status")
    order = [keys.index(k) for k in (":devicetype", ":mfg", ":model", ":interface", ":usbid", ":status")]
    check(order == sorted(order), f"{path}: device keywords out of order: {keys}")
    check(all(re.fullmatch(r'"0x[0-9a-f]{4}"', w) for w in values[":usbid"].split()),
          f"{path}: :usbid must be two lower-case 0x-prefixed four-digit ids")
