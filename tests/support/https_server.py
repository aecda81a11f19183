"""A real HTTPS server for the webhook tests, on Python's http.server and ssl.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it listens, and records every POST (path,
headers, body) into a JSON file. Answers each POST with the next status of --statuses (the last one
repeats), after waiting --delay seconds. Runs until it is killed.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--statuses", default="200", help="comma-separated answers, one per request")
parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
options = parser.parse_args()

statuses = [int(s) for s in options.statuses.split(",")]
requests = []
lock = threading.Lock()


def save():
    temporary = options.record + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump(requests, out)
    os.replace(temporary, options.record)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with lock:
            status = statuses[min(len(requests), len(statuses) - 1)]
            requests.append({"path": self.path, "content_type": self.headers.get("Content-Type", ""),
                             "body": body.decode("utf-8", "replace"), "time": time.monotonic()})
            save()
        if options.delay:
            time.sleep(options.delay)
        answer = b'{"ok": true}' if status < 300 else b"failed"
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        except OSError:
            pass  # the client gave up waiting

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
