#!/usr/bin/env python3
"""An independent user-interface client of the query server.

Speaks the VURO wire form by hand (record marking and XDR with struct, the
digest with hashlib, no project code): connects to the service port, serves
its own callback port on the address it connects from, proves the service
password with SHA-1 of password and token, and prints what a user would see.

usage: ui_db_client.py HOST PORT PASSWORD COMMAND...
       ui_db_client.py --serve
HOST and PORT: the service's address and service_port; PASSWORD: the
setting service_password (visible to other users in the process list).
The service connects back to this client on a port of its own on the
address the client connects from (allow it in a firewall).
commands, run in order on one connection:
  auth             prove PASSWORD
  auth:OTHER       prove OTHER instead (a wrong password)
  status           the database state
  sql:STATEMENT    run STATEMENT and print every result message and row
  search:MODE:IDS:WORDS   search records IDS (comma-separated) for WORDS
                   (comma-separated); MODE all, any or a number
  searchtext:MODE:IDS:WORDS   as search, each line with the status's value
                   and text
  searchcancel:MODE:IDS:WORDS as searchtext, but the search is cancelled
                   as soon as its first message has arrived
  download:IDS:FOLDER     download records IDS into FOLDER/ID
  downloadafter:MARKER:IDS:FOLDER   as download, but the callback port is
                   not read until the file MARKER exists (the service
                   begins the answer and waits for the buffers meanwhile)
  downloadcancel:IDS:FOLDER   as download, but the download is cancelled
                   right after it was asked for, before its answer is read
  delete:IDS       delete records IDS
  sqlsum:STATEMENT run STATEMENT and print one summary of all its messages
  stall:IDS        stop reading the callback port, download IDS, wait
                   STALL_WAIT seconds when it is the last command (long
                   enough for a loaded machine to begin the answer and fill
                   the buffers)
  stallsql:STATEMENT      stop reading the callback port, run STATEMENT,
                   wait STALL_WAIT seconds when it is the last command
  hold:SECONDS     wait
  sqlcancel:SECONDS:STATEMENT   run STATEMENT, cancel it after SECONDS,
                   print one summary of all its messages
  reconnect        close the connection and open a new one (callback too)
  reflect          from a second connection, prove with a wrong password
                   naming this connection's callback port (that callback
                   would answer the challenge with the right one)
  quiet:SECONDS    wait SECONDS for each answer of the later commands
                   (fewer for requests that must get none, more for
                   answers that wait behind another client's long query;
                   by default each answer is waited for ANSWER_WAIT
                   seconds, which a loaded machine needs)
  slowproof:SECONDS  answer the service's Verify only after SECONDS
Lines printed: "auth ok", "auth failed: TEXT", "connection closed",
"status STATE", "message rows=N more=0|1 status=CODE TEXT",
"row NAME=VALUE|NAME=VALUE...", "search processed=N found=IDS status=CODE"
(searchtext, searchcancel: "... status=CODE value=N text=TEXT"),
"record ID bytes=N status=CODE", "download end status=CODE VALUE TEXT",
"delete status=CODE TEXT", "no result", "summary messages=N rows=N
sizes=RUNS more=RUNS status=RUNS sum=N[ text=TEXT]" (RUNS: VALUExCOUNT,...
of the messages in order; sum: of the first column's values as integers;
TEXT: the last failure's).
Exit codes: 0 done; 2 bad arguments or the service cannot be reached (one
line on standard error); 3 the last proof of the password failed.

--serve: runs many clients one after the other in one process, for a test
that starts one each time: each line of standard input is a JSON list
[HOST, PORT, PASSWORD, COMMAND...] and runs as that command line would, on
connections of its own that are closed at its end; then the line
"ui_db_client: end CODE" with the exit code that command line would have had
(what it would have written on standard error goes to standard output).
Ends at the end of standard input.
"""
import json
import os
import queue
import socket
import struct
import sys
import time
import traceback

from db_rpc import (CANCEL_OPERATION, DELETE, DELETE_COMPLETE, DOWNLOAD, DOWNLOAD_PROCESS, GET_STATUS, INITIALIZE,
                    SEARCH_PROCESS, SEARCH_TEXT, SELECT_RESULT, SQL_EXECUTE, CallbackPort, read_reply, send_call,
                    xdr_string)

TIMEOUT = 60
ANSWER_WAIT = 60
STALL_WAIT = 30


class Callback(CallbackPort):
    """The client's callback port: answers Verify, queues the other calls."""

    def __init__(self, address):
        self.messages = queue.Queue()
        super().__init__(address, accept_timeout=TIMEOUT)

    def handle(self, call_id, r):
        self.messages.put((call_id, r))


class Client:
    def __init__(self, host, port):
        self.answer_wait = ANSWER_WAIT
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        local = self.sock.getsockname()[0]
        self.callback = Callback(local)
        self.local_ip = struct.unpack(">I", socket.inet_aton(local))[0]
        self.xid = 0

    def close(self):
        self.sock.close()
        self.callback.close()

    def call(self, call_id, args, one_way=False):
        self.xid += 1
        send_call(self.sock, self.xid, call_id, args)
        if one_way:
            return None
        xid, kind, status, r = read_reply(self.sock)
        if kind != 1 or xid != self.xid or status != 0:
            raise RuntimeError("reply %d %d %d" % (xid, kind, status))
        return r

    def auth(self, password):
        self.callback.password = password.encode()
        r = self.call(INITIALIZE, struct.pack(">II", self.local_ip, self.callback.port))
        valid, error = r.u32(), r.string()
        print("auth ok" if valid else "auth failed: " + error.rstrip("\n"), flush=True)
        return bool(valid)

    def status(self):
        r = self.call(GET_STATUS, b"")
        state, message = r.u32(), r.string()
        print("status %d %s" % (state, message), flush=True)

    def results(self, ident, statement, wait, cancel_after=None):
        """Yields (rows, more, code, text) per message of the statement."""
        self.call(SQL_EXECUTE, struct.pack(">I", ident) + xdr_string(statement), one_way=True)
        if cancel_after is not None:
            time.sleep(cancel_after)
            self.call(CANCEL_OPERATION, struct.pack(">iI", 0, ident), one_way=True)
        while True:
            try:
                call_id, r = self.callback.messages.get(timeout=wait)
            except queue.Empty:
                print("no result", flush=True)
                return
            if call_id != SELECT_RESULT or r.u32() != ident:
                print("unexpected message %x" % call_id, flush=True)
                continue
            rows = []
            for _ in range(r.u32()):
                rows.append([(r.string(), r.string()) for _ in range(r.u32())])
            more = r.u32()
            code, _value, text = r.i32(), r.i32(), r.string()
            yield rows, more, code, text
            if not more:
                return

    def sql(self, ident, statement):
        for rows, more, code, text in self.results(ident, statement, self.answer_wait):
            print("message rows=%d more=%d status=%d %s" % (len(rows), more, code, text), flush=True)
            for row in rows:
                print("row " + "|".join("%s=%s" % pair for pair in row), flush=True)

    def sql_summary(self, ident, statement, cancel_after=None):
        runs = {"sizes": [], "more": [], "status": []}
        messages = count = total = 0
        failure = ""
        for rows, more, code, text in self.results(ident, statement, self.answer_wait, cancel_after):
            if code != 0 and text:
                failure = " text=" + text.rstrip("\n")
            messages += 1
            count += len(rows)
            total += sum(int(row[0][1]) for row in rows if row and row[0][1].lstrip("-").isdigit())
            for key, value in (("sizes", len(rows)), ("more", more), ("status", code)):
                if runs[key] and runs[key][-1][0] == value:
                    runs[key][-1][1] += 1
                else:
                    runs[key].append([value, 1])
        text = {k: ",".join("%dx%d" % (v, n) for v, n in r) for k, r in runs.items()}
        print("summary messages=%d rows=%d sizes=%s more=%s status=%s sum=%d%s"
              % (messages, count, text["sizes"], text["more"], text["status"], total, failure), flush=True)


def ids_of(text):
    ids = [int(x) for x in text.split(",") if x]
    return struct.pack(">I", len(ids)) + b"".join(struct.pack(">I", i) for i in ids)


def status_of(r):
    return r.i32(), r.i32(), r.string()


class Jobs(Client):
    def next(self, want, ident):
        while True:
            try:
                call_id, r = self.callback.messages.get(timeout=self.answer_wait)
            except queue.Empty:
                print("no result", flush=True)
                return None
            if call_id == want and r.u32() == ident:
                return r
            print("unexpected message %x" % call_id, flush=True)

    def search(self, ident, mode, ids, words, text=False, cancel=False):
        words = [w for w in words.split(",")] if words else []
        args = struct.pack(">I", ident) + ids_of(ids) + struct.pack(">iI", {"all": 0, "any": 1}[mode] if mode in ("all", "any") else int(mode), len(words))
        args += b"".join(xdr_string(w) for w in words)
        self.call(SEARCH_TEXT, args, one_way=True)
        total = len([x for x in ids.split(",") if x])
        while True:
            r = self.next(SEARCH_PROCESS, ident)
            if r is None:
                return
            processed = r.u32()
            found = [r.u32() for _ in range(r.u32())]
            code, value, message = status_of(r)
            line = "search processed=%d found=%s status=%d" % (processed, ",".join(map(str, found)), code)
            if text:
                line += " value=%d text=%s" % (value, message.rstrip("\n"))
            print(line, flush=True)
            if cancel:
                self.call(CANCEL_OPERATION, struct.pack(">iI", 3, ident), one_way=True)
                cancel = False
            if code != 0 or processed == total:
                return

    def download(self, ident, ids, folder, marker=None, cancel=False):
        if marker or cancel:
            self.callback.reading.clear()
        self.call(DOWNLOAD, struct.pack(">I", ident) + ids_of(ids), one_way=True)
        if cancel:
            self.call(CANCEL_OPERATION, struct.pack(">iI", 2, ident), one_way=True)
            self.callback.reading.set()
        if marker:
            deadline = time.monotonic() + self.answer_wait
            while not os.path.exists(marker) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.callback.reading.set()
        data = {}
        while True:
            r = self.next(DOWNLOAD_PROCESS, ident)
            if r is None:
                return
            rec = r.u32()
            n = r.u32()
            chunk = bytes(r.u32() & 0xFF for _ in range(n))
            code, value, text = status_of(r)
            if rec == 0xFFFFFFFF:
                print("download end status=%d %d %s" % (code, value, text), flush=True)
                return
            data.setdefault(rec, bytearray()).extend(chunk)
            if n == 0:
                with open("%s/%d" % (folder, rec), "wb") as f:
                    f.write(data[rec])
                print("record %d bytes=%d status=%d" % (rec, len(data[rec]), code), flush=True)

    def delete(self, ident, ids):
        self.call(DELETE, struct.pack(">I", ident) + ids_of(ids), one_way=True)
        r = self.next(DELETE_COMPLETE, ident)
        if r is not None:
            code, _v, text = status_of(r)
            print("delete status=%d %s" % (code, text), flush=True)


def run(host, port, password, commands, errors):
    """Runs one client's commands; its exit code. Every connection it opened
    is closed at its end."""
    try:
        c = Jobs(host, port)
    except OSError as e:
        print("ui_db_client: cannot connect to %s:%d: %s (is the service running?)" % (host, port, e.strerror or e),
              file=errors)
        return 2
    opened = [c]
    ident = 0
    proven = None
    try:
        for n, command in enumerate(commands):
            last = n + 1 == len(commands)
            verb, _, rest = command.partition(":")
            if verb == "quiet":
                c.answer_wait = float(rest)
            elif verb == "slowproof":
                c.callback.verify_delay = float(rest)
            elif verb == "auth":
                proven = c.auth(rest if rest else password)
            elif verb == "status":
                c.status()
            elif verb == "sql":
                ident += 1
                c.sql(ident, rest)
            elif verb in ("search", "searchtext", "searchcancel"):
                ident += 1
                mode, ids, words = rest.split(":", 2)
                c.search(ident, mode, ids, words, verb != "search", verb == "searchcancel")
            elif verb == "download":
                ident += 1
                ids, folder = rest.split(":", 1)
                c.download(ident, ids, folder)
            elif verb == "downloadcancel":
                ident += 1
                ids, folder = rest.split(":", 1)
                c.download(ident, ids, folder, cancel=True)
            elif verb == "downloadafter":
                ident += 1
                marker, ids, folder = rest.split(":", 2)
                c.download(ident, ids, folder, marker)
            elif verb == "sqlsum":
                ident += 1
                c.sql_summary(ident, rest)
            elif verb == "sqlcancel":
                ident += 1
                seconds, statement = rest.split(":", 1)
                c.sql_summary(ident, statement, float(seconds))
            elif verb == "reconnect":
                c.sock.close()
                c = Jobs(host, port)
                opened.append(c)
            elif verb == "reflect":
                other = Client(host, port)
                opened.append(other)
                r = other.call(INITIALIZE, struct.pack(">II", other.local_ip, c.callback.port))
                valid, error = r.u32(), r.string()
                print("reflect ok" if valid else "reflect failed: " + error.rstrip("\n"), flush=True)
            elif verb == "stallsql":
                ident += 1
                c.callback.reading.clear()
                c.call(SQL_EXECUTE, struct.pack(">I", ident) + xdr_string(rest), one_way=True)
                print("stalled", flush=True)
                if last:
                    time.sleep(STALL_WAIT)
            elif verb == "stall":
                ident += 1
                c.callback.reading.clear()
                c.call(DOWNLOAD, struct.pack(">I", ident) + ids_of(rest), one_way=True)
                print("stalled", flush=True)
                if last:
                    time.sleep(STALL_WAIT)
            elif verb == "hold":
                time.sleep(float(rest))
            elif verb == "delete":
                ident += 1
                c.delete(ident, rest)
    except (EOFError, ConnectionError):
        print("connection closed", flush=True)
    finally:
        for client in opened:
            client.close()
    return 3 if proven is False else 0


def serve():
    """--serve: one client run per line of standard input."""
    for raw in sys.stdin.buffer:
        # Bytes that are no UTF-8 pass as they would on a command line.
        line = raw.decode("utf-8", "surrogateescape")
        if not line.strip():
            continue
        try:
            host, port, password, *commands = json.loads(line)
            code = run(host, int(port), password, commands, sys.stdout)
        except Exception:  # a run that would have ended with a trace
            traceback.print_exc(file=sys.stdout)
            code = 1
        print("ui_db_client: end %d" % code, flush=True)
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help", "help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "--serve":
        return serve()
    if len(sys.argv) < 4 or not sys.argv[2].isdigit():
        usage = [line for line in __doc__.split("\n") if line.startswith("usage:")]
        print(usage[0] + " (--help tells more)", file=sys.stderr)
        return 2
    return run(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:], sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
