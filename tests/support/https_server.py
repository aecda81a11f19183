"""A real HTTPS server for the webhook tests, on Python's http.server and ssl.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it listens, and records every POST (path,
headers, body, how many requests were in hand at its arrival) into a JSON file. Answers each POST with the
next status of --statuses (the last one repeats), after waiting --delay seconds; with --endless the answer's
body never ends, until the client hangs up. Runs until it is killed.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

import server_lifetime

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--statuses", default="200", help="comma-separated answers, one per request")
parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
parser.add_argument("--endless", action="store_true", help="answer with a body that never ends")
server_lifetime.add_options(parser)
options = parser.parse_args()
server_lifetime.start(options)

statuses = [int(s) for s in options.statuses.split(",")]
requests = []
lock = threading.Lock()
in_hand = 0


def save():
    temporary = options.record + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(requests, out)
    os.replace(temporary, options.record)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global in_hand
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            in_hand += 1
            status = statuses[min(len(requests), len(statuses) - 1)]
            requests.append({"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                             "body": body.decode("utf-8", "replace"), "time": time.monotonic(),
                             "in_hand": in_hand})
            save()
        if options.delay:
            time.sleep(options.delay)
        # Counted out before the answer leaves, so that a client's next request never meets this one.
        with lock:
            in_hand -= 1
        if options.endless:
            self.answer_endlessly(status)
            return
        answer = b'{"ok": true}' if status < 300 else b"failed"
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        except OSError:
            pass  # the client gave up waiting

    def answer_endlessly(self, status):
        self.close_connection = True
        chunk = b"x" * 65536
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass  # the client hung up, as it should

    def log_message(self, format, *args):
        sys.stderr.write(format % args + "\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(options.cert, options.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with lock:
    save()
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
