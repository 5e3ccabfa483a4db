#!/usr/bin/python3
"""Stand-in pushrelay: writes its pid file, notes every SIGHUP in a file.

Run under an interpreter copy named pushrelay, so that the process's own
name is what dhpost checks.  Usage: pushrelay PIDFILE HUPFILE
"""
import os
import signal
import sys
import time


def hup(signum, frame):
    with open(sys.argv[2], "a") as f:
        f.write("hup\n")


signal.signal(signal.SIGHUP, hup)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
# One write: the test stops reading at its first line.
os.write(1, b"ready\n")
deadline = time.time() + 120
while time.time() < deadline and sys.stdin.read(1):
    pass
