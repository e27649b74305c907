"""A relay between MariaDB clients and a server's socket that spoils one
result of a prepared statement the way a Galera node reports an abort of the
transaction that landed while the statement ran: the result's column
descriptions and first row go to the client, and a deadlock error (1213,
SQL state 40001) takes the place of the result's end.

Usage: mariadb_spoiling_relay.py SOCKET TEXT ARM_FILE

Listens on 127.0.0.1 (a free port, printed as "port N") and joins each
client to the server's unix socket SOCKET. Once the file ARM_FILE exists,
the next execution of a statement whose prepared text holds TEXT is spoiled
and the file is removed ("spoiled execution of statement N" is printed).
Everything else passes unchanged. Runs until killed.
"""

import os
import socket
import struct
import sys
import threading

COM_STMT_PREPARE = 0x16
COM_STMT_EXECUTE = 0x17


def packets(buffer):
    """The whole packets at the start of buffer, and what is left."""
    found = []
    while len(buffer) >= 4:
        length = buffer[0] | buffer[1] << 8 | buffer[2] << 16
        if len(buffer) < 4 + length:
            break
        found.append(buffer[: 4 + length])
        buffer = buffer[4 + length :]
    return found, buffer


def deadlock(sequence):
    body = (b"\xff" + struct.pack("<H", 1213) + b"#40001" +
            b"Deadlock found when trying to get lock; try restarting transaction")
    return struct.pack("<I", len(body))[:3] + bytes([sequence]) + body


def end(connection):
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    connection.close()


class Link:
    def __init__(self, client, server_path, text, arm_file):
        self.client = client
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.connect(server_path)
        self.text = text
        self.arm_file = arm_file
        self.preparing = False  # the next answer is that of a prepare of TEXT
        self.ids = set()  # statements prepared from TEXT
        self.spoiling = None  # packets of the spoiled answer seen so far
        self.row_passed = False
        threading.Thread(target=self.upward, daemon=True).start()
        threading.Thread(target=self.downward, daemon=True).start()

    def upward(self):
        buffer = b""
        try:
            while True:
                data = self.client.recv(65536)
                if not data:
                    break
                buffer += data
                found, buffer = packets(buffer)
                for packet in found:
                    # A command opens a new exchange (sequence 0).
                    if packet[3] == 0 and len(packet) > 4:
                        if packet[4] == COM_STMT_PREPARE and self.text in packet[5:]:
                            self.preparing = True
                        elif packet[4] == COM_STMT_EXECUTE and len(packet) >= 9:
                            statement = struct.unpack("<I", packet[5:9])[0]
                            if statement in self.ids and os.path.exists(self.arm_file):
                                os.unlink(self.arm_file)
                                self.spoiling = 0
                                self.row_passed = False
                                print("spoiled execution of statement %d" % statement, flush=True)
                    self.server.sendall(packet)
        except OSError:
            pass
        # A shutdown, unlike a close, ends the link at once while the other
        # thread still waits on the socket: the server then ends the
        # session (and its transaction) as when a client goes away.
        end(self.server)

    def downward(self):
        buffer = b""
        try:
            while True:
                data = self.server.recv(65536)
                if not data:
                    break
                buffer += data
                found, buffer = packets(buffer)
                for packet in found:
                    if self.preparing and len(packet) >= 9 and packet[4] == 0:
                        self.ids.add(struct.unpack("<I", packet[5:9])[0])
                        self.preparing = False
                    if self.spoiling is not None:
                        self.spoiling += 1
                        # After the column count, the descriptions (and their
                        # end): a row begins with 0; the packet after the
                        # first row ends the result.
                        if self.row_passed:
                            self.client.sendall(deadlock(packet[3]))
                            self.spoiling = None
                            continue
                        if self.spoiling > 1 and len(packet) > 4 and packet[4] == 0:
                            self.row_passed = True
                    self.client.sendall(packet)
        except OSError:
            pass
        end(self.client)


def main():
    server_path, text, arm_file = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        Link(client, server_path, text, arm_file)


if __name__ == "__main__":
    main()
