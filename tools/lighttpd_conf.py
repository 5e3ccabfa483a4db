#!/usr/bin/python3
"""lighttpd's configuration for every test and for the system harness,
written in one place.

As a module: text(...) returns the configuration (see its arguments).
As a program (for the C++ tests' launcher, tests/support/lighttpd.h):

  lighttpd_conf.py OUT --root DIR --port N --errorlog FILE [--bind ADDRESS]
      [--upload-dir DIR] [--cgi PATTERN=INTERPRETER]... [--mime EXT=TYPE]...
      [--env NAME=VALUE]... [--local-env NAME=VALUE]... [--option NAME=VALUE]...
      [--plain ADDRESS:PORT]... [--tls ADDRESS:PORT PEM]...
      [--tls-verify ADDRESS:PORT PEM CA]...

writes it to OUT.  An --option value of digits is written as a number,
any other as a quoted text.
"""
import argparse
import sys


def quoted(value):
    return '"%s"' % value


def pairs(items):
    return ", ".join("%s => %s" % (quoted(k), quoted(v)) for k, v in items)


def setting(value):
    return value if str(value).isdigit() else quoted(value)


def text(root, port, errorlog, bind="127.0.0.1", upload_dir=None, cgi=(),
         mime=(), env=(), local_env=(), options=(), sockets=()):
    """The configuration: plain HTTP on bind:port serving root; cgi, mime,
    env, local_env (added for clients on 127.0.0.1) and options are lists of
    (name, value); sockets lists more listeners as dicts with "address"
    ("ADDRESS:PORT" or ":PORT"), and for TLS "pem" (certificate and key),
    with "ca" to ask for (not require) a client certificate and export it,
    and "depth" for the client chain's length."""
    modules = []
    if any(s.get("pem") for s in sockets):
        modules.append("mod_openssl")
    if cgi:
        modules.append("mod_cgi")
    if env or local_env:
        modules.append("mod_setenv")
    lines = ["server.modules = (%s)" % ", ".join(quoted(m) for m in modules),
             "server.document-root = %s" % quoted(root),
             "server.bind = %s" % quoted(bind),
             "server.port = %d" % int(port),
             "server.errorlog = %s" % quoted(errorlog)]
    if upload_dir:
        lines.append("server.upload-dirs = (%s)" % quoted(upload_dir))
    lines += ["%s = %s" % (name, setting(value)) for name, value in options]
    if mime:
        lines.append("mimetype.assign = (%s)" % pairs(mime))
    if cgi:
        lines.append("cgi.assign = (%s)" % pairs(cgi))
    if env:
        lines.append("setenv.add-environment = (%s)" % pairs(env))
    if local_env:
        lines += ['$HTTP["remoteip"] == "127.0.0.1" {',
                  "  setenv.add-environment = (%s)" % pairs(list(env) + list(local_env)),
                  "}"]
    for s in sockets:
        lines.append('$SERVER["socket"] == %s {' % quoted(s["address"]))
        if s.get("pem"):
            lines += ['  ssl.engine = "enable"',
                      "  ssl.pemfile = %s" % quoted(s["pem"])]
        if s.get("ca"):
            lines += ["  ssl.ca-file = %s" % quoted(s["ca"]),
                      '  ssl.verifyclient.activate = "enable"',
                      '  ssl.verifyclient.enforce = "disable"',
                      '  ssl.verifyclient.exportcert = "enable"']
            if s.get("depth"):
                lines.append("  ssl.verifyclient.depth = %d" % int(s["depth"]))
        lines.append("}")
    return "\n".join(lines) + "\n"


def main(argv):
    def pair(item):
        name, _, value = item.partition("=")
        return name, value

    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--root", required=True)
    p.add_argument("--port", required=True, type=int)
    p.add_argument("--errorlog", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--upload-dir")
    for name in ("cgi", "mime", "env", "local-env", "option"):
        p.add_argument("--" + name, action="append", type=pair, default=[])
    p.add_argument("--plain", action="append", default=[])
    p.add_argument("--tls", action="append", nargs=2, default=[])
    p.add_argument("--tls-verify", action="append", nargs=3, default=[])
    a = p.parse_args(argv)
    sockets = ([{"address": s} for s in a.plain] +
               [{"address": s, "pem": pem} for s, pem in a.tls] +
               [{"address": s, "pem": pem, "ca": ca} for s, pem, ca in a.tls_verify])
    conf = text(a.root, a.port, a.errorlog, bind=a.bind, upload_dir=a.upload_dir,
                cgi=a.cgi, mime=a.mime, env=a.env, local_env=a.local_env,
                options=a.option, sockets=sockets)
    with open(a.out, "w") as f:
        f.write(conf)


if __name__ == "__main__":
    main(sys.argv[1:])
