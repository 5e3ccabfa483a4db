"""CHI's framing as the tests' independent peers speak it, written from the
wire format alone (not from the C code under test): every number is a
big-endian 32-bit word; the client offers a version and the server answers
the one agreed; a message is its code, its body in chunks each preceded by
its length, and a zero length.

A peer script imports it from tests/support:

    sys.path.insert(0, os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "<up to tests>", "support"))
    import chi_frames
"""
import struct

# The largest chunk a writer sends.
WRITE_CHUNK_MAX = 40000


class ProtocolError(EOFError):
    """The peer broke the framing or closed the connection early."""


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        part = sock.recv(n - len(data))
        if not part:
            raise ProtocolError("connection closed after %d of %d bytes" % (len(data), n))
        data += part
    return bytes(data)


def word(value):
    return struct.pack(">I", value)


def recv_word(sock):
    return struct.unpack(">I", recv_exact(sock, 4))[0]


def send_word(sock, value):
    sock.sendall(word(value))


def turn_open(version, code):
    """Whether a message with code leaves the writer's turn open."""
    return code in (6, 7) or (version >= 3 and code in (0, 3))


def message(code, body, chunk=WRITE_CHUNK_MAX):
    """The bytes of one message, its body cut into chunks of chunk bytes."""
    out = bytearray(word(code))
    for start in range(0, len(body), chunk):
        piece = body[start:start + chunk]
        out += word(len(piece)) + piece
    out += word(0)
    return bytes(out)


def send_message(sock, code, body, chunk=WRITE_CHUNK_MAX):
    sock.sendall(message(code, body, chunk))


def chunks(sock):
    """The chunks of the body of the message being read (after its code),
    up to its zero length."""
    while True:
        n = recv_word(sock)
        if n == 0:
            return
        yield n, recv_exact(sock, n)


def read_message(sock):
    """(code, body) of the next message."""
    code = recv_word(sock)
    return code, b"".join(data for _, data in chunks(sock))
