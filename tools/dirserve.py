#!/usr/bin/python3
"""Serves a test directory with a real nsd on 127.0.0.1:53.

Run it inside private network and mount namespaces (the host's port 53 and
/etc/resolv.conf are never touched): "start" writes the zone (dirzone.py)
and an nsd configuration whose files all live in the state directory,
starts nsd, waits until it answers, and bind-mounts a resolv.conf naming
127.0.0.1 over /etc/resolv.conf; "stop" ends that nsd.  "serve" starts
the same way, writes the zone's name once nsd answers, and stops nsd when
its standard input closes (nsd also ends if this tool dies), so that a
test that crashes leaves no nsd behind.  With --unshare, "run" makes the
namespaces itself, brings loopback up, starts the directory, runs the
command and stops the directory again.

  dirserve.py start STATE_DIR DESCRIPTION.json
  dirserve.py serve STATE_DIR DESCRIPTION.json
  dirserve.py stop STATE_DIR
  dirserve.py run [--unshare] STATE_DIR DESCRIPTION.json -- COMMAND...

The zone's name is written to STATE_DIR/zone-name.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import time

import dirzone

NSD = "/usr/sbin/nsd"
ADDRESS = "127.0.0.1"
READY_SECONDS = 10
RESOLV_CONF = "/etc/resolv.conf"
# One try per second, twice: enough on loopback, and a test of a server
# that keeps silent ends quickly.
RESOLVER_OPTIONS = "options timeout:1 attempts:2\n"

NSD_CONF = """server:
  ip-address: {address}
  port: 53
  username: ""
  chroot: ""
  database: ""
  zonesdir: "{state}"
  pidfile: "{state}/nsd.pid"
  xfrdfile: "{state}/xfrd.state"
  zonelistfile: "{state}/zone.list"
  logfile: "{state}/nsd.log"
  server-count: 1
  verbosity: 1
  hide-version: yes
  do-ip6: no
remote-control:
  control-enable: no
zone:
  name: "{zone}"
  zonefile: "{state}/directory.zone"
"""


def soa_query(zone):
    """A DNS query for the zone's SOA record, id 0x4B56."""
    name = b"".join(bytes([len(p)]) + p.encode() for p in zone.split(".")) + b"\0"
    return struct.pack(">HHHHHH", 0x4B56, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 6, 1)


def wait_ready(zone, process):
    query = soa_query(zone)
    deadline = time.monotonic() + READY_SECONDS
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.1)
        while time.monotonic() < deadline:
            if process.poll() is not None:
                return False
            try:
                s.sendto(query, (ADDRESS, 53))
                answer, _ = s.recvfrom(65535)
                # A reply with our id and rcode NOERROR: the zone is loaded.
                if answer[:2] == query[:2] and answer[3] & 0x0F == 0:
                    return True
            except OSError:
                time.sleep(0.01)  # not bound yet: the send was refused
    return False


PR_SET_PDEATHSIG = 1


def end_with_parent():
    """In nsd before it runs: SIGTERM when the tool that started it dies."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def start(state, description, tied=False):
    state = os.path.abspath(state)
    os.makedirs(state, exist_ok=True)
    zone = dirzone.write_zone(description, os.path.join(state, "directory.zone"))
    with open(os.path.join(state, "zone-name"), "w") as f:
        f.write(zone + "\n")
    conf = os.path.join(state, "nsd.conf")
    with open(conf, "w") as f:
        f.write(NSD_CONF.format(address=ADDRESS, state=state, zone=zone))
    # In the foreground, so that the pid we keep is nsd's own.
    process = subprocess.Popen([NSD, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True,
                               preexec_fn=end_with_parent if tied else None)
    with open(os.path.join(state, "server.pid"), "w") as f:
        f.write("%d\n" % process.pid)
    if not wait_ready(zone, process):
        stop(state)
        log = os.path.join(state, "nsd.log")
        if os.path.exists(log):
            sys.stderr.write(open(log).read())
        raise SystemExit("nsd did not start serving " + zone)
    resolv = os.path.join(state, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver %s\n%s" % (ADDRESS, RESOLVER_OPTIONS))
    subprocess.run(["mount", "--bind", resolv, RESOLV_CONF], check=True)
    return zone


def gone(pid):
    """True once the process has ended (a zombie has ended too: whoever
    inherited it may never reap it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop(state):
    pid_file = os.path.join(os.path.abspath(state), "server.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    for _ in range(250):
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                break
        except ChildProcessError:
            # Started by another invocation of this tool.
            if gone(pid):
                break
        time.sleep(0.02)
    try:
        os.unlink(pid_file)
    except FileNotFoundError:
        pass


def serve(state, description):
    zone = start(state, description, tied=True)
    try:
        sys.stdout.write(zone + "\n")
        sys.stdout.flush()
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        stop(state)


def run(args):
    unshare = args and args[0] == "--unshare"
    if unshare:
        args = args[1:]
        os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__), "run",
                              "--in-namespace"] + args)
    if args and args[0] == "--in-namespace":
        args = args[1:]
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if len(args) < 4 or args[2] != "--":
        raise SystemExit(__doc__)
    state, description, command = args[0], args[1], args[3:]
    start(state, description)
    try:
        return subprocess.run(command).returncode
    finally:
        stop(state)


def main(argv):
    if len(argv) >= 4 and argv[1] == "start":
        print(start(argv[2], argv[3]))
        return 0
    if len(argv) >= 4 and argv[1] == "serve":
        serve(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        stop(argv[2])
        return 0
    if len(argv) >= 2 and argv[1] == "run":
        return run(argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
