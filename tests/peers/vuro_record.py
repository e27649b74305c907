"""Record-marked reading for the python VURO peers (client and scripted server)."""

import struct


def read_exact(sock, n):
    """n bytes from sock; EOFError when the other side closes first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed by the other side")
        data += chunk
    return data


def read_record(sock):
    """The body of one record, its fragments joined."""
    body = b""
    while True:
        (mark,) = struct.unpack(">I", read_exact(sock, 4))
        body += read_exact(sock, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return body
