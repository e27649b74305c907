#!/usr/bin/env python3
"""An independent user-interface client of the status and control module.

Speaks the VURO wire form by hand (record marking and XDR with struct, no
project code): checks the exact bytes of a Control.get of "status"/"service"
and of Status.getCurrentStatus against the expected status text, then asks
for the service password under every split of its joined key, with get and
getLong, and fails if any reply carries it.

usage: ui_status_client.py HOST PORT EXPECTED_STATUS PASSWORD
Exit code 0 when every check passed; the first failure is printed.
"""
import socket
import struct
import sys
from vuro_record import read_record

CONTROL_HASH = 0x1DFEC9AE
STATUS_HASH = 0xAADF3D67
CONTROL_GET = 0x99020001
CONTROL_GET_LONG = 0x99020002
STATUS_GET_CURRENT = 0x99010001


def xdr_string(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def record(payload):
    return struct.pack(">I", 0x80000000 | len(payload)) + payload


class Client:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.xid = 0

    def call(self, call_id, hash_, args):
        self.xid += 1
        request = record(struct.pack(">IIII", self.xid, 2, call_id, hash_) + args)
        self.sock.sendall(request)
        return request, read_record(self.sock)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    host, port, expected, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    c = Client(host, port)

    # Control.get("status", "service"), byte for byte.
    request, reply = c.call(CONTROL_GET, CONTROL_HASH, xdr_string("status") + xdr_string("service"))
    want_request = bytes.fromhex("80000028" "00000001" "00000002" "99020001" "1dfec9ae"
                                 "00000006") + b"status\0\0" + bytes.fromhex("00000007") + b"service\0"
    if request != want_request:
        fail("request bytes " + request.hex())
    want_reply = (struct.pack(">IIII", 1, 1, 0, 1) + xdr_string("status") + xdr_string(expected)
                  + struct.pack(">II", 0, 0))
    if reply != want_reply:
        fail("get reply %s, expected %s" % (reply.hex(), want_reply.hex()))

    # Status.getCurrentStatus: xid, reply, SUCCESS, the text.
    _, reply = c.call(STATUS_GET_CURRENT, STATUS_HASH, b"")
    if reply != struct.pack(">III", 2, 1, 0) + xdr_string(expected):
        fail("getCurrentStatus reply " + reply.hex())

    # The password under every split of its joined key.
    joined = "params.service.password"
    splits = set()
    for i in range(len(joined) + 1):
        splits.add((joined[:i], joined[i:]))               # cut anywhere
        if joined[i:i + 1] == ".":
            splits.add((joined[:i], joined[i + 1:]))       # cut at a point
    splits |= {(joined, ""), ("", joined), ("params.", "service.password"), ("params", ".service.password")}
    secret = password.encode()
    for section, key in sorted(splits):
        for member in (CONTROL_GET, CONTROL_GET_LONG):
            _, reply = c.call(member, CONTROL_HASH, xdr_string(section) + xdr_string(key))
            xid, kind, status, found = struct.unpack(">IIII", reply[:16])
            if (xid, kind, status) != (c.xid, 1, 0):
                fail("reply header %d %d %d for %r/%r" % (xid, kind, status, section, key))
            if found != 0 or secret in reply:
                fail("password given out for %r/%r" % (section, key))
    print("OK %d splits" % len(splits))
    return 0


if __name__ == "__main__":
    sys.exit(main())
