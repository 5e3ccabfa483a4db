#!/usr/bin/env python3
"""Independent verifier of chaind's hash-chained query-log files.

Usage: verify_chain.py [--genesis] [--expect-start B64] [--messages|--records] FILE...

FILEs are given oldest first (e.g. chainbook.1 chainbook.0 chainbook).  Each
file must be empty or begin with a start line "# <chain> - -"; every record
line "<.|!> <chain> <message> <time>" must carry the chain value
SHA-512-imprint(DER(LinkingStep{previous, SHA-512-imprint(message)})).  Each
file's start value must be the previous file's last value; with --genesis the
first file starts from the imprint of SHA-512 over nothing.  Every line must
end with its newline: a last line without one (a torn write) fails.

With --messages every record's message is printed as Base64, one per line;
with --records each such line is followed by a blank and the record's time.
Exit status 0 when everything verifies, 1 with the reason on stderr.
"""
import base64
import hashlib
import sys

# AlgorithmIdentifier { id-sha512 } without parameters.
SHA512_ALGID = bytes.fromhex("300b0609608648016503040203")


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der(tag, content):
    return bytes([tag]) + der_length(len(content)) + content


def imprint(data):
    """DER of ASN1MessageImprint {sha512, SHA-512(data)}."""
    digest = hashlib.sha512(data).digest()
    return der(0x30, SHA512_ALGID + der(0x04, digest))


def linking_step(previous, current):
    return der(0x30, previous + current)


def b64(text, what, where):
    try:
        return base64.b64decode(text, validate=True)
    except Exception:
        raise Failure(f"{where}: {what} is not Base64")


class Failure(Exception):
    pass


def check_imprint(value, where):
    if len(value) != 81 or not value.startswith(
            bytes.fromhex("304f") + SHA512_ALGID + bytes.fromhex("0440")):
        raise Failure(f"{where}: chain value is not a SHA-512 imprint")


def verify_file(path, start_value, messages):
    """Returns the file's last chain value (or start_value when empty)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        return start_value
    lines = data.split(b"\n")
    if lines.pop():  # after the last "\n": empty unless cut off
        raise Failure(f"{path}:{len(lines) + 1}: unfinished last line")
    value = start_value
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        fields = line.split(b" ")
        if number == 1:
            if len(fields) != 4 or fields[0] != b"#" or fields[2:] != [b"-", b"-"]:
                raise Failure(f"{where}: not a start line")
            start = b64(fields[1], "chain value", where)
            check_imprint(start, where)
            if value is not None and start != value:
                raise Failure(f"{where}: start value does not continue the chain")
            value = start
            continue
        if len(fields) != 4 or fields[0] not in (b".", b"!"):
            raise Failure(f"{where}: not a record line")
        chain = b64(fields[1], "chain value", where)
        message = b64(fields[2], "message", where)
        if not fields[3].isdigit():
            raise Failure(f"{where}: bad time")
        expected = imprint(linking_step(value, imprint(message)))
        if chain != expected:
            raise Failure(f"{where}: chain value does not match the record")
        value = chain
        messages.append((fields[2].decode(), fields[3].decode()))
    return value


def main(argv):
    genesis = False
    expect_start = None
    printed = None
    files = []
    args = iter(argv)
    for arg in args:
        if arg == "--genesis":
            genesis = True
        elif arg == "--expect-start":
            expect_start = base64.b64decode(next(args))
        elif arg == "--messages":
            printed = lambda message, time: message
        elif arg == "--records":
            printed = lambda message, time: message + " " + time
        else:
            files.append(arg)
    value = imprint(b"") if genesis else expect_start
    messages = []
    try:
        for path in files:
            value = verify_file(path, value, messages)
    except (Failure, OSError) as e:
        print(f"verify_chain: {e}", file=sys.stderr)
        return 1
    if printed:
        print("\n".join(printed(*m) for m in messages))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
