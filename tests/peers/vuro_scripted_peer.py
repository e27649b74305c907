#!/usr/bin/env python3
"""Scripted VURO server for client-connection tests.

Usage: vuro_scripted_peer.py ADDRESS ACTION...

Listens on ADDRESS:0 (loopback only), prints "port N" on stdout, accepts one
connection and, for each ACTION in turn, reads one request record and
answers it as the action says. Each request is reported on stdout as
"request xid kind call_id hash arg" (hex words). Actions:
  ok          reply SUCCESS with the argument word plus one
  status:N    reply with status N and no body
  stale       first a reply with an older xid, then the SUCCESS reply
  kind:N      a record {xid, N, 0, 0}
  oneway      no reply (a one-way call)
  cut         half a reply record, then close the connection
Record marking and XDR words are written here with struct, independently
of the code under test.
"""
import socket
import struct
import sys

from vuro_record import read_record


def send_record(conn, words, fragment_words=2):
    # Several fragments per record, so the client reassembles them.
    data = struct.pack(">%dI" % len(words), *words)
    step = fragment_words * 4
    pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
    out = b""
    for i, piece in enumerate(pieces):
        last = 0x80000000 if i == len(pieces) - 1 else 0
        out += struct.pack(">I", len(piece) | last) + piece
    conn.sendall(out)


def main():
    address, actions = sys.argv[1], sys.argv[2:]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((address, 0))
    srv.listen(1)
    print("port", srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    srv.close()
    for action in actions:
        try:
            body = read_record(conn)
        except EOFError:
            print("eof", flush=True)
            return
        xid, kind, call_id, hsh = struct.unpack(">4I", body[:16])
        arg = struct.unpack(">I", body[16:20])[0] if len(body) >= 20 else 0
        print("request %x %x %x %x %x" % (xid, kind, call_id, hsh, arg), flush=True)
        if action == "ok":
            send_record(conn, [xid, 1, 0, (arg + 1) & 0xFFFFFFFF])
        elif action.startswith("status:"):
            send_record(conn, [xid, 1, int(action[7:])])
        elif action == "stale":
            send_record(conn, [(xid - 1) & 0xFFFFFFFF, 1, 0, 0xBAD])
            send_record(conn, [xid, 1, 0, (arg + 1) & 0xFFFFFFFF])
        elif action.startswith("kind:"):
            send_record(conn, [xid, int(action[5:]), 0, 0])
        elif action == "oneway":
            pass
        elif action == "cut":
            conn.sendall(struct.pack(">II", 0x80000010, xid))
            conn.close()
            print("closed", flush=True)
            return
    # Wait for the client to close, so nothing it sends is lost.
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    print("done", flush=True)


if __name__ == "__main__":
    main()
