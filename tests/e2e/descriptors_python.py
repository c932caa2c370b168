#!/usr/bin/python3
"""Opens and closes a scanner through Debian's python-sane while holding descriptors of its own.

Arguments: DEVICE SETUP
SETUP "held": before the open, the script holds, all inheritable (not close-on-exec), a file, a
listening TCP socket, a Unix socket pair and a copy of the file on descriptor 1001.
SETUP "no-stderr": the script closes its descriptor 2 before the open.
Prints the descriptors it held on its standard output.
"""
import os
import socket
import sys

import sane


def main():
    device, setup = sys.argv[1], sys.argv[2]
    held = []
    if setup == "held":
        f = open("held.txt", "w")
        os.set_inheritable(f.fileno(), True)
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        tcp.listen()
        tcp.set_inheritable(True)
        pair = socket.socketpair()
        for s in pair:
            s.set_inheritable(True)
        high = os.dup2(f.fileno(), 1001, inheritable=True)
        held = [f.fileno(), tcp.fileno(), pair[0].fileno(), pair[1].fileno(), high]
        print("held %s" % " ".join(str(fd) for fd in held), flush=True)
    elif setup == "no-stderr":
        os.close(2)
    else:
        sys.exit("unknown setup %s" % setup)

    sane.init()
    dev = sane.open(device)
    dev.close()
    sane.exit()


if __name__ == "__main__":
    main()
