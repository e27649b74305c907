"""The query server's RPC framing for the python user-interface peers
(ui_db_client.py, db_load_client.py), written by hand from the VURO wire
form (record marking and XDR with struct, the digest with hashlib, no
project code): the call numbers, XDR values, calls and their replies on the
service connection, and the callback port on which the service calls the
client back. The callback port answers the service's Verify itself, with
SHA-1 of the password and the token; every other call goes to handle().
"""
import hashlib
import socket
import struct
import threading
import time

from vuro_record import read_record

DBSERVER_HASH = 0xEAA796FB
# Calls to the service.
INITIALIZE = 0x69010001
GET_STATUS = 0x69010002
SQL_EXECUTE = 0x69010103
DELETE = 0x69010104
DOWNLOAD = 0x69010105
CANCEL_OPERATION = 0x69010106
SEARCH_TEXT = 0x69010107
# Calls of the service to the callback port.
VERIFY = 0x6A010001
SELECT_RESULT = 0x6A010102
DELETE_COMPLETE = 0x6A010103
DOWNLOAD_PROCESS = 0x6A010104
SEARCH_PROCESS = 0x6A010105


def xdr_string(text):
    # Bytes of a command line that are no UTF-8 (surrogate escapes) go as
    # they came.
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def record(payload):
    return struct.pack(">I", 0x80000000 | len(payload)) + payload


class Reader:
    def __init__(self, body):
        self.body, self.at = body, 0

    def u32(self):
        (v,) = struct.unpack(">I", self.body[self.at:self.at + 4])
        self.at += 4
        return v

    def i32(self):
        (v,) = struct.unpack(">i", self.body[self.at:self.at + 4])
        self.at += 4
        return v

    def string(self):
        n = self.u32()
        data = self.body[self.at:self.at + n]
        self.at += n + (-n % 4)
        return data.decode(errors="replace")


def send_call(sock, xid, call_id, args):
    """Sends call call_id with its XDR arguments as transaction xid."""
    sock.sendall(record(struct.pack(">IIII", xid, 2, call_id, DBSERVER_HASH) + args))


def read_reply(sock):
    """The next reply on sock: (xid, kind, status, Reader of its results)."""
    r = Reader(read_record(sock))
    xid, kind, status = r.u32(), r.u32(), r.u32()
    return xid, kind, status, r


class CallbackPort(threading.Thread):
    """The client's callback port on address, served from threads of its own.
    password (bytes) proves the client to the service's Verify, answered
    after verify_delay seconds; clearing reading stops reading the service's
    calls until it is set again. With
    accept_timeout, the port takes no connection after that many idle
    seconds."""

    def __init__(self, address, password=b"", accept_timeout=None):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind((address, 0))
        self.listener.listen(4)
        if accept_timeout is not None:
            self.listener.settimeout(accept_timeout)
        self.port = self.listener.getsockname()[1]
        self.password = password
        self.verify_delay = 0.0
        self.reading = threading.Event()
        self.reading.set()
        self.connections = []
        self.start()

    def handle(self, call_id, r):
        """A call of the service but Verify, its arguments in r."""
        raise NotImplementedError

    def close(self):
        """Closes the port and the service's connections to it."""
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        self.reading.set()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(None)
        while True:
            self.reading.wait()
            try:
                body = read_record(conn)
            except (EOFError, OSError):
                return
            r = Reader(body)
            xid, kind, call_id = r.u32(), r.u32(), r.u32()
            if kind in (2, 3):
                r.u32()
            if kind == 3:
                r.u32()
            if call_id == VERIFY:
                time.sleep(self.verify_delay)
                digest = hashlib.sha1(self.password + r.string().encode()).hexdigest()
                conn.sendall(record(struct.pack(">III", xid, 1, 0) + xdr_string(digest)))
            else:
                self.handle(call_id, r)
