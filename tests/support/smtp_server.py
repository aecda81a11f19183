"""A real SMTP server for the e-mail tests, built on aiosmtpd.

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once it listens, and records every session
(commands, login, envelope, raw message, TLS server name) into a JSON file after each change.
Runs until it is killed.
"""

import argparse
import asyncio
import base64
import functools
import json
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

import server_lifetime

parser = argparse.ArgumentParser()
parser.add_argument("--record", required=True)
parser.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--no-auth", action="store_true", help="offer no AUTH at all")
parser.add_argument("--mechanisms", default="LOGIN,PLAIN", help="AUTH mechanisms offered")
parser.add_argument("--user", default="")
parser.add_argument("--password", default="")
parser.add_argument("--refuse-plain", default="", help="answer AUTH PLAIN with this reply, though it is offered")
parser.add_argument("--echo-password", action="store_true", help="quote the password in a refused login")
parser.add_argument("--refuse-rcpt", default="", help="refuse recipients containing this text")
parser.add_argument("--silent", action="store_true", help="accept connections and never answer")
server_lifetime.add_options(parser)
options = parser.parse_args()
server_lifetime.start(options)

sessions = []
sni_names = []


def save():
    temporary = options.record + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        json.dump({"sessions": sessions, "sni": sni_names}, out)
    os.replace(temporary, options.record)


def text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def encrypted(protocol):
    return protocol.transport is not None and protocol.transport.get_extra_info("ssl_object") is not None


class Recorder:
    def __init__(self):
        self.records = {}

    def session(self, protocol):
        key = id(protocol)
        if key not in self.records:
            record = {"commands": [], "auth": None, "mail_from": None, "rcpt_tos": [], "refused": [],
                      "messages": []}
            self.records[key] = record
            sessions.append(record)
        return self.records[key]

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login if isinstance(auth_data, LoginPassword) else b""
        password = auth_data.password if isinstance(auth_data, LoginPassword) else b""
        good = login.decode("utf-8", "replace") == options.user and password.decode("utf-8", "replace") == options.password
        self.session(server)["auth"] = {"mechanism": mechanism, "login": text(login), "password": text(password),
                                        "success": good, "encrypted": encrypted(server)}
        save()
        if good:
            return AuthResult(success=True)
        message = "535 5.7.8 Authentication credentials invalid"
        if options.echo_password:
            message += " for password " + text(password)
        return AuthResult(success=False, handled=False, message=message)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record = self.session(server)
        if options.refuse_rcpt and options.refuse_rcpt in address:
            record["refused"].append(address)
            save()
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record = self.session(server)
        record["mail_from"] = envelope.mail_from
        record["rcpt_tos"] = list(envelope.rcpt_tos)
        record["messages"].append(base64.b64encode(envelope.original_content).decode("ascii"))
        save()
        return "250 2.0.0 Message accepted"


recorder = Recorder()


class RecordingSMTP(SMTP):
    """Notes each connection, and each command verb (AUTH with its mechanism only) before aiosmtpd handles it."""

    def connection_made(self, transport):
        super().connection_made(transport)
        recorder.session(self)
        save()

    async def auth_PLAIN(self, _, args):
        # A server that announces PLAIN but will not take it (a policy, or a broken mechanism).
        if options.refuse_plain:
            await self.push(options.refuse_plain)
            return AuthResult(success=False, handled=True)
        return await super().auth_PLAIN(_, args)


def _recording(verb, original):
    @functools.wraps(original)
    async def wrapper(self, arg):
        shown = verb + (" " + arg.split(" ")[0].upper() if verb == "AUTH" and arg else "")
        recorder.session(self)["commands"].append(shown)
        save()
        return await original(self, arg)

    return wrapper


for _verb in ("EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT"):
    setattr(RecordingSMTP, "smtp_" + _verb, _recording(_verb, getattr(SMTP, "smtp_" + _verb)))


def tls_context():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(options.cert, options.key)

    def note_name(ssl_object, server_name, ctx):
        sni_names.append(server_name)
        save()

    context.sni_callback = note_name
    return context


def make_protocol():
    offered = [m.strip().upper() for m in options.mechanisms.split(",") if m.strip()]
    excluded = [m for m in ("LOGIN", "PLAIN") if m not in offered]
    kwargs = dict(hostname="olvane-test-server", authenticator=recorder.authenticate,
                  auth_exclude_mechanism=excluded)
    if options.no_auth:
        # aiosmtpd hides AUTH until TLS when auth_require_tls is set; without TLS it never shows.
        kwargs.update(auth_require_tls=True, auth_required=False)
    else:
        kwargs.update(auth_require_tls=options.tls == "starttls", auth_required=True)
    if options.tls == "starttls":
        kwargs["tls_context"] = tls_context()
    return RecordingSMTP(recorder, **kwargs)


class Silent(asyncio.Protocol):
    def connection_made(self, transport):
        sessions.append({"commands": [], "silent": True})
        save()


async def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    if options.silent:
        server = await loop.create_server(Silent, sock=listener)
    else:
        server = await loop.create_server(make_protocol, sock=listener,
                                          ssl=tls_context() if options.tls == "implicit" else None)
    save()
    print("PORT", listener.getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
