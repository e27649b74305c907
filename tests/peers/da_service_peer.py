#!/usr/bin/env python3
"""A recording stand-in for the database server on the service port.

Usage: da_service_peer.py ADDRESS

Listens on ADDRESS:0, prints "port N", accepts one connection and reports
every request record on stdout until the client closes:
  Initialize      "initialize <client ip hex> <client port>", answered with
                  {passwordValid false, error ""}
  SQLExecute      "sql <id> <statement>" (one-way, no answer)
  anything else   "call <call id hex> <hash hex>", answered with status 3
Then "closed". The wire form (record marking, XDR) is decoded here with
struct, independently of the code under test.
"""
import socket
import struct
import sys

from vuro_record import read_record

DBSERVER_HASH = 0xEAA796FB
INITIALIZE = 0x69010001
SQL_EXECUTE = 0x69010103


def xdr_string(body, at):
    (n,) = struct.unpack(">I", body[at:at + 4])
    text = body[at + 4:at + 4 + n].decode()
    return text, at + 4 + n + (-n % 4)


def send(conn, payload):
    conn.sendall(struct.pack(">I", 0x80000000 | len(payload)) + payload)


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((sys.argv[1], 0))
    srv.listen(1)
    print("port", srv.getsockname()[1], flush=True)
    srv.settimeout(60)
    conn, _ = srv.accept()
    srv.close()
    conn.settimeout(60)
    while True:
        try:
            body = read_record(conn)
        except (EOFError, OSError):
            break
        xid, kind, call_id, hsh = struct.unpack(">4I", body[:16])
        if call_id == INITIALIZE and hsh == DBSERVER_HASH:
            ip, port = struct.unpack(">II", body[16:24])
            print("initialize %x %d" % (ip, port), flush=True)
            send(conn, struct.pack(">IIIII", xid, 1, 0, 0, 0))
        elif call_id == SQL_EXECUTE and hsh == DBSERVER_HASH:
            (ident,) = struct.unpack(">I", body[16:20])
            statement, _ = xdr_string(body, 20)
            print("sql %d %s" % (ident, statement), flush=True)
        else:
            print("call %x %x" % (call_id, hsh), flush=True)
            send(conn, struct.pack(">III", xid, 1, 3))
    print("closed", flush=True)


if __name__ == "__main__":
    main()
