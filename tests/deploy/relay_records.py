#!/usr/bin/env python3
"""The relay test's records and its two ends.

  relay_records.py send HOST          send every record to HOST, UDP port 514
  relay_records.py send-late HOST     send the one record for a desk that was off
  relay_records.py send-rogue HOST    send the emergency record of a host that is not the telephone system
  relay_records.py rows HISTORY_FILE  print the stored rows, one JSON list per line, in arrival order
"""
import base64
import json
import socket
import sqlite3
import sys
import time

INNER = 'Emergency call blocked! Dialled:911 Usr:302:"Lobby" Extn:302:13:SIP:M1P3'

LARGEST_HEAD = b'Emergency call blocked! Dialled:911 Usr:308:"Archive" Extn:308:18:TDM:M3P1 Trace:'
LARGEST = LARGEST_HEAD + b"0123456789" * ((65507 - len(LARGEST_HEAD)) // 10)
LARGEST += b"." * (65507 - len(LARGEST))

# Sent once a desk that was off is back.
LATE = b'Emergency call blocked! Dialled:911 Usr:309:"Late Shift" Extn:309:19:SIP:M3P2'

# Sent by a host that is not the telephone system: no desk may store it, whichever relay it reaches.
ROGUE = b'Emergency call blocked! Dialled:911 Usr:399:"Rogue" Extn:399:99:SIP:M9P9'

# name, payload, stored: whether the desks keep a row for it
RECORDS = [
    ("plain", b'Emergency call blocked! Dialled:911 Usr:301:"Front Desk" Extn:301:12:TDM:M1P2 Location:"East Wing"', True),
    ("with syslog header", b'<134>Dec 21 03:00:00 ipoffice Emergency Dialled:911 Usr:306:"Ward 2" Extn:306:14:TDM:M2P1', True),
    ("base64 embedded", b"Alarm record follows " + base64.b64encode(INNER.encode()) + b" end", True),
    ("utf-16 in binary", b"\x00\x01\x02\x7f" + 'Emergency call blocked! Dialled:911 Usr:303:"Ward"'.encode("utf-16le")
     + b"\x00\x00\xff\x10", True),
    ("invalid utf-8", b'Emergency call blocked! Dialled:911 Usr:304:"Caf\xe9 \xff\xfe" Extn:304:15:SIP:M1P4', True),
    ("control characters", b'Emergency Dialled:911\r\n\tUsr:305:"Night\x1bDesk" Extn:305:16:TDM:M1P5\n', True),
    ("routine", b"CMExtnEvt: extn 204 went off hook; trunk 3 idle", False),
    ("trailing nul", b'Emergency call blocked! Dialled:911 Usr:307:"Annex" Extn:307:17:SIP:M2P2\x00', True),
    # The largest IPv4 datagram: it travels in IP fragments and fills the relay's message size.
    ("largest", LARGEST, True),
]

COLUMNS = ("dialed, result, failure_cause, user_name, user_extension, base_extension, extension_id, "
           "telephone_type, module, port, location, called_number, elin, email_status, raw_message")


def send(host):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _, payload, _ in RECORDS:
        sock.sendto(payload, (host, 514))
        # Apart, so that arrival order is the table's order on every path.
        time.sleep(0.05)


def send_late(host):
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(LATE, (host, 514))


def send_rogue(host):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # A few copies, in case one is lost on the way: none may be stored.
    for _ in range(3):
        sock.sendto(ROGUE, (host, 514))
        time.sleep(0.05)


def rows(history_file):
    connection = sqlite3.connect("file:%s?mode=ro" % history_file, uri=True)
    connection.text_factory = lambda b: b.decode("utf-8", "backslashreplace")
    for row in connection.execute("SELECT source_ip, %s FROM emergency_events ORDER BY id" % COLUMNS):
        print(json.dumps(list(row), ensure_ascii=True))


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] == "expected":
        print(sum(1 for _, _, stored in RECORDS if stored))
    elif len(sys.argv) == 3 and sys.argv[1] == "send":
        send(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "send-late":
        send_late(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "send-rogue":
        send_rogue(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "rows":
        rows(sys.argv[2])
    else:
        sys.exit(__doc__)
