#!/usr/bin/env python3
"""A user-interface client of the query server that loads it: it connects
from an address of its choice and sends requests without waiting for their
answers.

Speaks the VURO wire form by hand (record marking and XDR with struct, the
digest with hashlib, no project code), as a user interface does: connects to
the service port from SOURCE, serves its callback port on SOURCE and proves
the service password with SHA-1 of password and token.

usage: db_load_client.py SOURCE HOST PORT PASSWORD COMMAND...
commands, run in order on one connection:
  auth             prove PASSWORD; prints "auth ok" or "auth failed: TEXT"
  send:ID:STATEMENT        start STATEMENT as request ID, no waiting
  flood:N:BYTES    start N statements of BYTES characters each (ids from
                   1000), no waiting
  stall            stop reading the callback port
  sql:STATEMENT    run STATEMENT and wait for its last message; prints
                   "sql rows=N status=CODE TEXT seconds=S"
  collect:SECONDS[:COUNT]  wait SECONDS (or until COUNT of them came) for
                   last messages of the requests sent; prints "refused=N ended=N" (refused: status 2 with the
                   text of a refusal for load) and one line "id=ID status=CODE
                   TEXT" per other request that ended
  hold:SECONDS     wait
Exit codes: 0 done; 2 bad arguments or no service; 3 the proof failed.
"""
import queue
import socket
import struct
import sys
import time

from db_rpc import INITIALIZE, SELECT_RESULT, SQL_EXECUTE, CallbackPort, read_reply, send_call, xdr_string

TIMEOUT = 120
REFUSAL = "Too many requests from this client"


class Callback(CallbackPort):
    """Answers Verify; queues the last message of each statement."""

    def __init__(self, address, password):
        self.ended = queue.Queue()
        self.rows = {}
        super().__init__(address, password)

    def handle(self, call_id, r):
        if call_id != SELECT_RESULT:
            return
        ident = r.u32()
        for _ in range(r.u32()):
            for _ in range(2 * r.u32()):
                r.string()
            self.rows[ident] = self.rows.get(ident, 0) + 1
        more = r.u32()
        code, _value, text = r.i32(), r.i32(), r.string()
        if not more:
            self.ended.put((ident, code, text))


def main():
    if len(sys.argv) < 6 or not sys.argv[3].isdigit():
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    source, host, port, password = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    try:
        sock = socket.create_connection((host, port), timeout=TIMEOUT, source_address=(source, 0))
    except OSError as e:
        sys.stderr.write("cannot reach the service: %s\n" % e)
        return 2
    callback = Callback(source, password.encode())
    xid = [0]

    def call(call_id, args, one_way=False):
        xid[0] += 1
        send_call(sock, xid[0], call_id, args)
        return None if one_way else read_reply(sock)[3]

    def send(ident, statement):
        call(SQL_EXECUTE, struct.pack(">I", ident) + xdr_string(statement), one_way=True)

    proven = True
    sent = []
    for command in sys.argv[5:]:
        verb, _, rest = command.partition(":")
        try:
            if verb == "auth":
                ip = struct.unpack(">I", socket.inet_aton(source))[0]
                r = call(INITIALIZE, struct.pack(">II", ip, callback.port))
                valid, error = r.u32(), r.string()
                proven = bool(valid)
                print("auth ok" if valid else "auth failed: " + error.rstrip("\n"), flush=True)
            elif verb == "send":
                ident, _, statement = rest.partition(":")
                send(int(ident), statement)
                sent.append(int(ident))
            elif verb == "flood":
                n, size = (int(x) for x in rest.split(":"))
                statement = "select '" + "x" * max(size - 9, 0) + "'"
                for i in range(n):
                    send(1000 + i, statement)
                    sent.append(1000 + i)
            elif verb == "stall":
                callback.reading.clear()
            elif verb == "sql":
                ident = 900000 + xid[0]
                start = time.monotonic()
                send(ident, rest)
                while True:
                    got, code, text = callback.ended.get(timeout=TIMEOUT)
                    if got == ident:
                        break
                print("sql rows=%d status=%d %s seconds=%.1f"
                      % (callback.rows.get(ident, 0), code, text, time.monotonic() - start), flush=True)
            elif verb == "collect":
                seconds, _, count = rest.partition(":")
                end = time.monotonic() + float(seconds)
                refused, ended = 0, []
                while time.monotonic() < end and (not count or refused + len(ended) < int(count)):
                    try:
                        ident, code, text = callback.ended.get(timeout=max(end - time.monotonic(), 0.01))
                    except queue.Empty:
                        break
                    if code == 2 and text.startswith(REFUSAL):
                        refused += 1
                    else:
                        ended.append("id=%d status=%d %s" % (ident, code, text))
                print("refused=%d ended=%d" % (refused, len(ended)), flush=True)
                for line in ended:
                    print(line, flush=True)
            elif verb == "hold":
                time.sleep(float(rest))
            else:
                sys.stderr.write("unknown command %s\n" % command)
                return 2
        except (OSError, EOFError, queue.Empty) as e:
            print("connection closed: %s" % e, flush=True)
            return 0
    return 0 if proven else 3


if __name__ == "__main__":
    sys.exit(main())
