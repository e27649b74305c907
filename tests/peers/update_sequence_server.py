#!/usr/bin/env python3
"""A master's update web server that hands out a sequence of files.

  update_sequence_server.py ADDRESS PORT FILE...

Every GET, whatever its path, answers the next FILE of the list whole (200),
and 404 once the list is used up, so that each update request of a host
gets a library it has not run yet. Prints "ready" once it listens and one
line "served N" per file handed out.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    files = []
    served = 0

    def do_GET(self):
        if Handler.served < len(Handler.files):
            with open(Handler.files[Handler.served], "rb") as f:
                Handler.served += 1
                self.send_response(200)
                self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
                self.end_headers()
                # Straight from the file to the socket: libraries of tens
                # of megabytes, every one of them served.
                self.connection.sendfile(f)
            print("served %d" % Handler.served, flush=True)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    Handler.files = sys.argv[3:]
    server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    print("ready", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
