"""What the tests' local-service stand-ins share: reading an exact count of
bytes, and a Unix stream socket that serves one exchange per connection.

A stand-in script imports it from tests/support:

    sys.path.insert(0, os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "<up to tests>", "support"))
    import unix_standin
"""
import os
import socket


def read_exact(conn, n):
    """n bytes from conn; EOFError when the peer closes before them."""
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def listen(path, backlog):
    """A fresh listening Unix stream socket at path (an old one is removed)."""
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(backlog)
    return listener


def serve(listener, exchange):
    """Runs exchange(conn) for every connection, one at a time, closing each
    after it; a peer that leaves mid-request only ends its own exchange."""
    while True:
        conn, _ = listener.accept()
        try:
            exchange(conn)
        except EOFError:
            pass
        finally:
            conn.close()
