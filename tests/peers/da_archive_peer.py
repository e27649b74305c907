#!/usr/bin/env python3
"""An archive application (module 152) that checks the archiver's bytes.

Usage: da_archive_peer.py ADDRESS ACCOUNT VERSION

Listens on ADDRESS:0 (loopback only), prints "port N", accepts one
connection and expects, byte for byte, the archiver's requests for one
record: Login, GetRecord with the data type 7, ReadData, the one-way
ConfirmRecord, then a GetRecord that it answers with "no record waiting".
It answers with the reply records of the archive application: the
GetRecord answer with its leading unused word, type 2 ("callrec"), a
description and a first block that announces more, then one further block.
Record marking and XDR are written here with struct alone, independently of
the code under test. Prints "ok" and exits 0 when every request was as
expected; otherwise prints what differed and exits 1.
"""
import socket
import struct
import sys

from vuro_record import read_exact

AUTH_HASH = 0x156680B6
GET_HASH = 0x95BBC099
LOGIN = 0x98010001
GET_RECORD = 0x98020002
READ_DATA = 0x98020003
CONFIRM = 0x98020104
CALL, REPLY = 2, 1

DESCRIPTION = b"<?xml version=\"1.0\"?>\n<description/>\n"
FIRST = b"first block "
SECOND = b"second block"


def xdr_bytes(data):
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def read_request(conn):
    """One request record, which must be a single last fragment."""
    (mark,) = struct.unpack(">I", read_exact(conn, 4))
    if not mark & 0x80000000:
        raise AssertionError("request not sent as one last fragment: mark %08x" % mark)
    return read_exact(conn, mark & 0x7FFFFFFF)


def expect(body, xid, call_id, hsh, args):
    want = struct.pack(">4I", xid, CALL, call_id, hsh) + args
    if body != want:
        raise AssertionError("call %08x: got %s, expected %s" % (call_id, body.hex(), want.hex()))


def reply(conn, xid, result):
    body = struct.pack(">3I", xid, REPLY, 0) + result
    conn.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)


def main():
    address, account, version = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((address, 0))
    srv.listen(1)
    srv.settimeout(30)
    print("port", srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(30)
    srv.close()
    try:
        expect(read_request(conn), 1, LOGIN, AUTH_HASH, xdr_bytes(account) + xdr_bytes(version))
        reply(conn, 1, struct.pack(">I", 0))

        expect(read_request(conn), 2, GET_RECORD, GET_HASH, struct.pack(">I", 7))
        first = struct.pack(">2I", 0, 1) + xdr_bytes(FIRST)
        reply(conn, 2, struct.pack(">4I", 0xDEADBEEF, 0, 2, 1300000000) + xdr_bytes(DESCRIPTION) + first)

        expect(read_request(conn), 3, READ_DATA, GET_HASH, b"")
        reply(conn, 3, struct.pack(">2I", 0, 0) + xdr_bytes(SECOND))

        # One-way: no reply is sent, and the next call must come anyway.
        expect(read_request(conn), 4, CONFIRM, GET_HASH, b"")

        expect(read_request(conn), 5, GET_RECORD, GET_HASH, struct.pack(">I", 7))
        reply(conn, 5, struct.pack(">4I", 0, 1, 0, 0) + xdr_bytes(b"") + struct.pack(">2I", 1, 0) + xdr_bytes(b""))
    except (AssertionError, EOFError, OSError) as e:
        print("mismatch:", e, flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
