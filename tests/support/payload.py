"""The attachment payload that the tests' peers send and check: bytes
i % 251, so that either side can rebuild what the other sent."""


def pattern(size):
    """size bytes of the payload, in pieces of at most about a megabyte."""
    block = bytes(i % 251 for i in range(251 * 4096))
    while size > 0:
        piece = block[:min(size, len(block))]
        size -= len(piece)
        yield piece
