#!/usr/bin/python3
"""classify_reference.py CORPUS [--limit N]

The anchor of olvane_classify: decode, strip, recognise and, for recognised payloads, parse, written
plainly in Python with its own re module, over the same corpus file, three passes, one JSON line of
the same fields. Its digests are printed for a look, not for equality: Python's str.strip() and \\s take
U+001C..U+001F as white space and its case rules pair neither dotted nor dotless i with "i", where
Olvane does not.
"""

import base64
import binascii
import hashlib
import json
import re
import struct
import sys
import time

PASSES = 3

_ASCII_RUNS = re.compile(rb"[\x20-\x7e]{4,}")
_UTF16LE_RUNS = re.compile(rb"(?:[\x20-\x7e]\x00){4,}")
_UTF16BE_RUNS = re.compile(rb"(?:\x00[\x20-\x7e]){4,}")
_BASE64_TOKEN = re.compile(rb"[A-Za-z0-9+/]{24,}={0,2}")
MARKER = "\n\n--- Decoded Avaya fields ---\n"

_EMERGENCY = re.compile(r"\bemergency\b", re.I)
_DIALLED_911 = re.compile(r"\bdiall?ed\s*:\s*[\"']?\*?9?11\b", re.I)
_ALARM_911 = re.compile(r"\b911\s+(?:call|alarm|event)\b", re.I)
_DIALLED_711 = re.compile(r"(?:diall?ed\s*:?\s*)[\"']?\*?711\b")
_ALARM_WORD = re.compile(r"\b(?:emergency|failcause|no\s+channel|call\s+blocked)\b")

_DIALED = re.compile(r"\bDiall?ed(?:\s+Digits)?\s*:\s*\"?([^\"\s]+)", re.I)
_FAIL_CAUSE = re.compile(r"\bFailCause\s*:\s*\"([^\"]*)\"", re.I)
_LOCATION = re.compile(r"\bLocation\s*:\s*\"([^\"]*)\"", re.I)
_USER = re.compile(r"\bUsr\s*:\s*([^:\s]+)\s*:\s*\"([^\"]*)\"", re.I)
_EXTENSION = re.compile(
    r"\bExtn\s*:\s*([^:\s]+)(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^:\s]+))?(?:\s*:\s*([^\s]+))?", re.I)
_MODULE = re.compile(r"\bM(\d+)P\d+\b", re.I)
_PORT = re.compile(r"\bM\d+P(\d+)\b", re.I)
_CALLED = re.compile(r"\b(?:Called|ConnectedTo|Destination)\s*:\s*\"?([^\"\s]+)", re.I)
_ELIN = re.compile(r"\bELIN\s*:\s*\"?([^\"\s]+)", re.I)


def _printable_runs(data, minimum=4):
    runs = [m.group().decode("ascii") for m in _ASCII_RUNS.finditer(data)]
    runs += [m.group().decode("utf-16-le") for m in _UTF16LE_RUNS.finditer(data)]
    runs += [m.group().decode("utf-16-be") for m in _UTF16BE_RUNS.finditer(data)]
    return runs


def decode_avaya_message(data):
    items = [data.decode("utf-8", errors="replace").replace("\x00", " ")]
    items += _printable_runs(data)
    for match in _BASE64_TOKEN.finditer(data):
        token = match.group().rstrip(b"=")
        if len(token) % 4 == 1:
            continue
        try:
            decoded = base64.b64decode(token + b"=" * (-len(token) % 4))
        except (binascii.Error, ValueError):
            continue
        items += _printable_runs(decoded)
        for encoding in ("utf-8", "utf-16-le", "utf-16-be"):
            try:
                reading = decoded.decode(encoding, errors="strict")
            except UnicodeDecodeError:
                continue
            reading = reading.replace("\x00", " ").strip()
            if reading:
                items.append(reading)
    kept = []
    seen = set()
    for item in items:
        item = item.strip()
        if item and item not in seen:
            seen.add(item)
            kept.append(item)
    if not kept:
        return ""
    lines = [line for line in kept[1:] if len(line) >= 4]
    return kept[0] + MARKER + "\n".join(lines) if lines else kept[0]


def looks_like_emergency(raw):
    text = raw.lower()
    if _EMERGENCY.search(text) or _DIALLED_911.search(text) or _ALARM_911.search(text):
        return True
    return bool(_DIALLED_711.search(text) and _ALARM_WORD.search(text))


def extract(pattern, text, default=""):
    match = pattern.search(text)
    return match.group(1).strip() if match else default


def parse_emergency_message(raw_message, source_ip="", received_at=None):
    when = received_at or time.localtime()
    text = raw_message.replace("\x00", "").strip()
    event = {"received_at": time.strftime("%Y-%m-%d %I:%M:%S %p", when), "source_ip": source_ip}
    event["dialed"] = extract(_DIALED, text, "Unknown")
    event["failure_cause"] = extract(_FAIL_CAUSE, text)
    event["location"] = extract(_LOCATION, text)
    user_extension = user_name = ""
    user = _USER.search(text)
    if user:
        user_extension, user_name = user.group(1).strip(), user.group(2).strip()
    base_extension = extension_id = telephone_type = module = port = ""
    extension = _EXTENSION.search(text)
    if extension:
        base_extension, extension_id, telephone_type, module_and_port = (
            (group or "").strip() for group in extension.groups())
        module = extract(_MODULE, module_and_port)
        port = extract(_PORT, module_and_port)
    else:
        base_extension = user_extension
    event.update(user_name=user_name, user_extension=user_extension or base_extension,
                 base_extension=base_extension, extension_id=extension_id, telephone_type=telephone_type,
                 module=module, port=port)
    event["called_number"] = extract(_CALLED, text)
    event["elin"] = extract(_ELIN, text)
    if event["failure_cause"]:
        event["result"] = "Blocked / Failed"
    elif "connected" in text.lower():
        event["result"] = "Connected"
    else:
        event["result"] = "Emergency Call"
    event["raw_message"] = text
    return event


FIELDS = ("dialed", "result", "failure_cause", "user_name", "user_extension", "base_extension", "extension_id",
          "telephone_type", "module", "port", "location", "called_number", "elin")


def read_corpus(path, limit):
    with open(path, "rb") as corpus:
        data = corpus.read()
    if data[:8] != b"OLVCORP1":
        raise SystemExit("classify_reference: %s: not a corpus file" % path)
    count, _seed = struct.unpack_from("<II", data, 8)
    if limit >= 0:
        count = min(count, limit)
    offset = 16
    payloads = []
    for _ in range(count):
        _flags, _kind, length = struct.unpack_from("<BBI", data, offset)
        offset += 6
        payloads.append(data[offset:offset + length])
        offset += length
    return payloads


def classify(payload):
    text = decode_avaya_message(payload).strip()
    event = parse_emergency_message(text, "127.0.0.1") if text and looks_like_emergency(text) else None
    return text, event


def main(argv):
    limit = -1
    args = argv[1:]
    if len(args) == 3 and args[1] == "--limit":
        limit = int(args[2])
    elif len(args) != 1:
        print("usage: classify_reference.py CORPUS [--limit N]", file=sys.stderr)
        return 2
    payloads = read_corpus(args[0], limit)
    rates = []
    for _ in range(PASSES):
        start = time.perf_counter()
        outcomes = [classify(payload) for payload in payloads]
        seconds = time.perf_counter() - start
        rates.append(len(payloads) / seconds if seconds > 0 else 0.0)
    rates.sort()
    texts = hashlib.sha256()
    fields = hashlib.sha256()
    emergency = 0
    for text, event in outcomes:
        texts.update(text.encode("utf-8", errors="surrogatepass") + b"\x1e")
        if event is None:
            continue
        emergency += 1
        for name in FIELDS:
            fields.update(event[name].encode("utf-8", errors="surrogatepass") + b"\x1f")
        fields.update(b"\x1e")
    print(json.dumps({"messages_per_second": round(rates[PASSES // 2], 1), "emergency": emergency,
                      "text_digest": texts.hexdigest(), "fields_digest": fields.hexdigest()}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
