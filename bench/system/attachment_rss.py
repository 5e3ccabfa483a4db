#!/usr/bin/python3
"""A 1 GiB query attachment and a 1 GiB answer attachment through both
security servers, with the peak resident memory of every process on the
road (web server, askgate, servgate, both chainds).

Run inside the system harness:
  tools/kavosys.py run --build build - -- /usr/bin/python3 bench/system/attachment_rss.py [MiB]
"""
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/system"))
import clients  # noqa: E402

WATCHED = ("askgate", "servgate", "lighttpd", "chaind")


def ours(pid):
    """Processes of this harness: in its consumer or producer network."""
    try:
        net = os.readlink("/proc/%s/ns/net" % pid)
    except OSError:
        return False
    return net in (os.readlink("/proc/self/ns/net"),
                   os.readlink("/proc/%d/ns/net" % clients.system().holder))


def peak_rss(stop, peaks):
    """Samples VmHWM of the watched programs every 20 ms (askgate lives as
    long as the transfer, so its last sample is close to its end)."""
    while not stop.is_set():
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or not ours(pid):
                continue
            try:
                with open("/proc/%s/status" % pid) as f:
                    status = f.read()
            except OSError:
                continue
            name = re.search(r"^Name:\s*(\S+)", status, re.M).group(1)
            hwm = re.search(r"^VmHWM:\s*(\d+)", status, re.M)
            if name in WATCHED and hwm:
                key = "%s[%s]" % (name, pid)
                peaks[key] = max(peaks.get(key, 0), int(hwm.group(1)))
        time.sleep(0.02)


def main(argv):
    mib = int(argv[1]) if len(argv) > 1 else 1024
    size = mib * 1024 * 1024
    system = clients.system()
    clients.skip_unless_built(system)
    peaks, stop = {}, threading.Event()
    sampler = threading.Thread(target=peak_rss, args=(stop, peaks))
    sampler.start()
    start = time.monotonic()
    try:
        answer = clients.post_with_attachment(size, size, consume=clients.hash_parts)
    finally:
        stop.set()
        sampler.join()
    seconds = time.monotonic() - start
    soap, attachments = answer.body
    expected = clients.pattern_sha256(size)
    sent_ok = expected.encode() in soap
    back_ok = attachments == [(expected, size)]
    print("%d MiB each way in %.1f s; query attachment intact at the adapter: %s; "
          "answer attachment intact at the client: %s" % (mib, seconds, sent_ok, back_ok))
    for key in sorted(peaks):
        print("peak RSS %-22s %8.1f MiB" % (key, peaks[key] / 1024))
    return 0 if sent_ok and back_ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
