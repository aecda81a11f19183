"""An SMTP server that breaks the session on purpose, for the fault tests. Standard library only.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it listens, serves each connection on a
thread of its own and records how far every session got into a JSON file. Runs until it is killed.

Modes:
  drop_in_data             a normal session with AUTH; after DATA it reads part of the message, then closes
  reset_tls                implicit TLS: handshake, greeting, EHLO; on the next command it resets the TCP
                           connection (SO_LINGER 0) instead of answering
  starttls_then_garbage    offers STARTTLS and agrees to it, then sends plain bytes instead of a handshake
  starttls_then_close      offers STARTTLS and agrees to it, then closes instead of a handshake
  starttls_with_injection  sends plain bytes in the same write as its agreement to STARTTLS
  slow_drip                a normal session, every reply line cut in two with a pause between the pieces
  slow_replies             a normal session, every reply held back and sent in two pieces, so that it is
                           whole --delay seconds after its command (every other one after 0.55 x --delay)
  drip_greeting            a greeting that never ends: "220-" lines, one byte per --delay seconds, until the
                           client hangs up
  refuse_first             the first session is refused with a 421 greeting; later ones are normal
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

import server_lifetime

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--mode", required=True,
                    choices=["drop_in_data", "reset_tls", "starttls_then_garbage", "starttls_then_close",
                             "starttls_with_injection", "slow_drip", "slow_replies", "drip_greeting",
                             "refuse_first"])
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--delay", type=float, default=0.5,
                    help="slow_drip: pause inside each reply line; slow_replies: time until a reply is whole; "
                         "drip_greeting: pause between bytes")
server_lifetime.add_options(parser)
options = parser.parse_args()
server_lifetime.start(options)

lock = threading.Lock()
sessions = []


def save():
    with lock:
        temporary = options.record + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump({"sessions": sessions}, out)
        os.replace(temporary, options.record)


class Session:
    def __init__(self, connection):
        self.connection = connection
        self.pending = b""
        self.replies = 0
        self.held_back = b""
        self.record = {"commands": [], "tls": False, "data_bytes": 0, "message_complete": False, "fault": None}
        with lock:
            sessions.append(self.record)
        save()

    def note(self, **changes):
        with lock:
            self.record.update(changes)
        save()

    def send(self, text):
        data = text.encode("ascii") + b"\r\n"
        if options.mode == "slow_replies":
            self.held_back += data
            if text[3:4] != "-":
                self.send_slowly()
        elif options.mode == "slow_drip":
            self.connection.sendall(data[:2])
            time.sleep(options.delay)
            self.connection.sendall(data[2:])
        else:
            self.connection.sendall(data)

    def send_slowly(self):
        """The whole reply held back: most of it after a while, its last bytes when its time is up."""
        pause = options.delay if self.replies % 2 == 0 else 0.55 * options.delay
        self.replies += 1
        data, self.held_back = self.held_back, b""
        time.sleep(0.6 * pause)
        self.connection.sendall(data[:-2])
        time.sleep(0.4 * pause)
        self.connection.sendall(data[-2:])

    def read_line(self):
        while b"\r\n" not in self.pending:
            chunk = self.connection.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def command(self):
        """The next command line; its verb is recorded (AUTH with its mechanism, never the credentials)."""
        line = self.read_line()
        if line is None:
            return None
        words = line.split(" ")
        verb = words[0].upper()
        shown = verb + (" " + words[1].upper() if verb == "AUTH" and len(words) > 1 else "")
        with lock:
            self.record["commands"].append(shown)
        save()
        return verb

    def reset(self):
        """Ends the TCP connection with a reset rather than a FIN, and without a TLS close_notify."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()

    def ehlo_reply(self, starttls):
        lines = ["olvane-fault-server"]
        if starttls:
            lines.append("STARTTLS")
        lines.append("AUTH PLAIN LOGIN")
        for line in lines[:-1]:
            self.send("250-" + line)
        self.send("250 " + lines[-1])

    def drip_greeting(self):
        started = time.monotonic()
        sent = 0
        line = b"220-olvane-fault-server is still saying hello\r\n"
        try:
            while True:
                self.connection.sendall(line[sent % len(line):sent % len(line) + 1])
                sent += 1
                time.sleep(options.delay)
        except OSError:
            self.note(fault="dripped", data_bytes=sent, hung_up_after=time.monotonic() - started)

    def run(self):
        mode = options.mode
        if mode == "drip_greeting":
            self.drip_greeting()
            return
        if mode == "refuse_first":
            with lock:
                first = sessions[0] is self.record
            if first:
                self.note(fault="refused")
                self.send("421 4.3.2 Service not available, try again later")
                self.drain_and_close()
                return
        if mode == "reset_tls":
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(options.cert, options.key)
            self.connection = context.wrap_socket(self.connection, server_side=True)
            self.note(tls=True)
        self.send("220 olvane-fault-server ESMTP")
        while True:
            verb = self.command()
            if verb is None:
                return
            if mode == "reset_tls" and verb != "EHLO":
                self.note(fault="reset")
                self.reset()
                return
            if verb == "EHLO":
                self.ehlo_reply(starttls=mode.startswith("starttls"))
            elif verb == "STARTTLS":
                self.agree_to_starttls(mode)
                return
            elif verb == "AUTH":
                self.send("235 2.7.0 Authentication successful")
            elif verb in ("MAIL", "RCPT"):
                self.send("250 OK")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>")
                if mode == "drop_in_data":
                    self.drop_in_data()
                    return
                self.take_message()
                self.send("250 2.0.0 Message accepted")
            elif verb == "QUIT":
                self.send("221 Bye")
                self.connection.close()
                return
            else:
                self.send("502 Command not implemented")

    def agree_to_starttls(self, mode):
        # Each fault is recorded before it is done: the client may give up, and the test read the record,
        # before this thread runs again.
        if mode == "starttls_with_injection":
            self.note(fault="injected")
            self.connection.sendall(b"220 Go ahead\r\n250 injected before the handshake\r\n")
        elif mode == "starttls_then_garbage":
            self.send("220 Go ahead")
            # Let the client's hello arrive first, so that the plain text is the answer to it.
            time.sleep(0.2)
            self.note(fault="garbage")
            self.connection.sendall(b"this is not TLS, just plain text\r\n" * 4)
        else:
            self.note(fault="closed")
            self.send("220 Go ahead")
        self.drain_and_close()

    def drop_in_data(self):
        # Part of the message, then a plain close: unread bytes make the kernel answer with a reset.
        data = self.pending
        while len(data) < 16:
            chunk = self.connection.recv(16)
            if not chunk:
                break
            data += chunk
        self.note(data_bytes=len(data), fault="dropped")
        self.connection.close()

    def take_message(self):
        data = self.pending
        while b"\r\n.\r\n" not in data:
            chunk = self.connection.recv(65536)
            if not chunk:
                self.note(data_bytes=len(data))
                return
            data += chunk
        message, self.pending = data.split(b"\r\n.\r\n", 1)
        self.note(data_bytes=len(message), message_complete=True)

    def drain_and_close(self):
        # The end is a FIN at once; what the client sends after it (its TLS hello) is read, so that unread
        # bytes do not turn the close into a reset.
        self.connection.shutdown(socket.SHUT_WR)
        self.connection.settimeout(5.0)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.connection.close()


def serve(connection):
    try:
        Session(connection).run()
    except OSError as error:
        print("session ended:", error, file=sys.stderr, flush=True)
    finally:
        try:
            connection.close()
        except OSError:
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    save()
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


main()
