#!/usr/bin/python3
"""Serves a test directory as a deployment does: the authoritative nsd, and
in front of it the organisation's own caching resolver (unbound) on
127.0.0.1:53, which the system's resolver asks.

Run it inside private network and mount namespaces (the host's port 53 and
/etc/resolv.conf are never touched): "start" writes the zone (dirzone.py)
and nsd and unbound configurations whose files all live in the state
directory, starts nsd (127.0.0.1:5300) and unbound, waits until both
answer, and bind-mounts a resolv.conf naming 127.0.0.1 over
/etc/resolv.conf; "stop" ends them.  nsd keeps its default response rate
limiting, as an operator would.  "serve" starts the same way, writes the
zone's name once the resolver answers, and stops both when its standard
input closes (they also end if this tool dies), so that a test that
crashes leaves no server behind.  "replace" serves a new description in
place of the running one (nsd reloads the zone; the resolver keeps what it
has cached until the records' TTL runs out, as a deployed one does).  With
--unshare, "run" makes the namespaces itself, brings loopback up, starts
the directory, runs the command and stops the directory again.

  dirserve.py start STATE_DIR DESCRIPTION.json
  dirserve.py serve STATE_DIR DESCRIPTION.json
  dirserve.py replace STATE_DIR DESCRIPTION.json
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
UNBOUND = "/usr/sbin/unbound"
# The authoritative server; the organisations' resolvers ask it.
ADDRESS = "127.0.0.1"
PORT = 5300
# Each organisation's caching resolver, in its own network namespace.
RESOLVER = "127.0.0.1"
READY_SECONDS = 10
RESOLV_CONF = "/etc/resolv.conf"
# One try per second, twice: enough on loopback, and a test of a server
# that keeps silent ends quickly.
RESOLVER_OPTIONS = "options timeout:1 attempts:2\n"

NSD_CONF = """server:
  ip-address: {address}
  port: {port}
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

# A caching resolver for the directory zone only: no validation (the test
# zone is unsigned), one query per name (no query-name minimisation), the
# authoritative server as the zone's stub.
UNBOUND_CONF = """server:
  interface: {resolver}
  port: 53
  username: ""
  chroot: ""
  directory: "{state}"
  pidfile: "{state}/unbound-{name}.pid"
  use-syslog: no
  logfile: "{state}/unbound-{name}.log"
  verbosity: 0
  num-threads: 1
  do-ip6: no
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  qname-minimisation: no
  # Records in the order the zone gives them, as the directory promises.
  rrset-roundrobin: no
  domain-insecure: "{zone}"
  # Names under special-use domains such as "test." are answered locally
  # by default; the directory zone is asked for.
  local-zone: "{zone}." transparent
remote-control:
  control-enable: no
stub-zone:
  name: "{zone}"
  stub-addr: {address}@{port}
"""


def soa_query(zone):
    """A DNS query for the zone's SOA record, id 0x4B56."""
    name = b"".join(bytes([len(p)]) + p.encode() for p in zone.split(".")) + b"\0"
    return struct.pack(">HHHHHH", 0x4B56, 0x0100, 1, 0, 0, 0) + name + struct.pack(">HH", 6, 1)


def wait_ready(zone, process, address=None, port=None):
    query = soa_query(zone)
    deadline = time.monotonic() + READY_SECONDS
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.1)
        while time.monotonic() < deadline:
            if process is not None and process.poll() is not None:
                return False
            try:
                s.sendto(query, (address or ADDRESS, port or PORT))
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


def launch(argv, tied):
    """A server in the foreground, so that the pid we keep is its own."""
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True,
                            preexec_fn=end_with_parent if tied else None)


def failed(state, server, log, zone):
    stop(state)
    log = os.path.join(state, log)
    if os.path.exists(log):
        sys.stderr.write(open(log).read())
    raise SystemExit("%s did not start serving %s" % (server, zone))


def start_resolver(state, zone, name="resolver", wrap=None, tied=False):
    """The organisation's caching resolver on RESOLVER:53, asking the
    authoritative server; wrap (a command prefix) runs it in another
    organisation's network namespace.  Its pid goes to STATE/pids."""
    conf = os.path.join(state, "unbound-%s.conf" % name)
    with open(conf, "w") as f:
        f.write(UNBOUND_CONF.format(resolver=RESOLVER, state=state, name=name, zone=zone,
                                    address=ADDRESS, port=PORT))
    process = launch((wrap or []) + [UNBOUND, "-d", "-c", conf], tied)
    with open(os.path.join(state, "pids", name), "w") as f:
        f.write("%d\n" % process.pid)
    # Asked from where it runs: in a namespace of its own, only by a
    # process inside (the ready check runs there as well).
    if wrap:
        check = wrap + [sys.executable, os.path.abspath(__file__), "_ready", zone]
        if subprocess.run(check).returncode != 0:
            failed(state, "unbound", "unbound-%s.log" % name, zone)
    elif not wait_ready(zone, process, RESOLVER, 53):
        failed(state, "unbound", "unbound-%s.log" % name, zone)
    return process


def start(state, description, tied=False):
    state = os.path.abspath(state)
    os.makedirs(os.path.join(state, "pids"), exist_ok=True)
    zone = dirzone.write_zone(description, os.path.join(state, "directory.zone"))
    with open(os.path.join(state, "zone-name"), "w") as f:
        f.write(zone + "\n")
    conf = os.path.join(state, "nsd.conf")
    with open(conf, "w") as f:
        f.write(NSD_CONF.format(address=ADDRESS, port=PORT, state=state, zone=zone))
    process = launch([NSD, "-d", "-c", conf], tied)
    with open(os.path.join(state, "pids", "nsd"), "w") as f:
        f.write("%d\n" % process.pid)
    if not wait_ready(zone, process):
        failed(state, "nsd", "nsd.log", zone)
    start_resolver(state, zone, tied=tied)
    resolv = os.path.join(state, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver %s\n%s" % (RESOLVER, RESOLVER_OPTIONS))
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


def replace(state, description):
    """Serves a new description: the zone is rewritten and nsd reloads it
    (SIGHUP); returns once nsd answers from the new zone (its SOA serial is
    the number of replacements)."""
    state = os.path.abspath(state)
    serial_file = os.path.join(state, "serial")
    try:
        serial = int(open(serial_file).read()) + 1
    except (OSError, ValueError):
        serial = 2
    zone = dirzone.write_zone(description, os.path.join(state, "directory.zone"), serial)
    with open(serial_file, "w") as f:
        f.write("%d\n" % serial)
    with open(os.path.join(state, "pids", "nsd")) as f:
        os.kill(int(f.read()), signal.SIGHUP)
    deadline = time.monotonic() + READY_SECONDS
    while soa_serial(zone) != serial:
        if time.monotonic() > deadline:
            raise SystemExit("nsd did not reload " + zone)
        time.sleep(0.02)


def soa_serial(zone):
    """The serial of the zone's SOA at the authoritative server, or None."""
    query = soa_query(zone)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(query, (ADDRESS, PORT))
            answer, _ = s.recvfrom(65535)
        except OSError:
            return None
    if answer[:2] != query[:2] or answer[3] & 0x0F != 0:
        return None
    try:
        # The question, then the first answer record's owner, type, class,
        # TTL and length; its data starts with two names, then the serial.
        at = skip_name(answer, 12) + 4
        at = skip_name(answer, at) + 10
        at = skip_name(answer, skip_name(answer, at))
        return struct.unpack(">I", answer[at:at + 4])[0]
    except (IndexError, struct.error):
        return None


def skip_name(message, at):
    """Where the name at offset at ends (a compression pointer ends it)."""
    while message[at] != 0:
        if message[at] & 0xC0 == 0xC0:
            return at + 2
        at += message[at] + 1
    return at + 1


def stop(state):
    pids = os.path.join(os.path.abspath(state), "pids")
    names = sorted(os.listdir(pids)) if os.path.isdir(pids) else []
    # The resolvers first, then the server they ask.
    for name in [n for n in names if n != "nsd"] + [n for n in names if n == "nsd"]:
        stop_one(os.path.join(pids, name))


def stop_one(pid_file):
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
    if len(argv) == 4 and argv[1] == "replace":
        replace(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "_ready":
        # Inside another organisation's namespace: its resolver answers.
        return 0 if wait_ready(argv[2], None, RESOLVER, 53) else 1
    if len(argv) == 3 and argv[1] == "stop":
        stop(argv[2])
        return 0
    if len(argv) >= 2 and argv[1] == "run":
        return run(argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
