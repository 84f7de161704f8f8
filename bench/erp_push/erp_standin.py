#!/usr/bin/python3
"""A lean UserSide stand-in for the push benchmark: answers every call after a fixed latency,
with constant-time work per call however many objects it holds, so that the measured rate is
vemora's and not the stand-in's. (The test fake in tests/fakes keeps a richer tree whose
per-call cost grows with the number of houses.)

    erp_standin.py [--port N] [--latency SECONDS]      # first stdout line: PORT=<port>

GET /api?cat=address&action=...   the actions the push uses (get_/add_ of province, district,
                                  city, area, street; add_house, get_house, edit_building_coord)
GET /_stats[?clear=1]             {"calls": {action: count}} since the last clear
"""

import argparse
import json
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LINKS = ("province_id", "district_id", "city_id", "area_id", "street_id")


class Store:
    def __init__(self):
        self.mu = threading.Lock()
        self.next_id = 1
        self.directory = {}  # (kind, parent links) -> [(id, name)]
        self.houses = {}     # parent link -> {(number, block, building): (id, building_id)}
        self.calls = {}

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def answer(self, q):
        action = q.get("action", "")
        with self.mu:
            self.calls[action] = self.calls.get(action, 0) + 1
            verb, _, kind = action.partition("_")
            links = tuple((k, q[k]) for k in LINKS if k in q)
            if action == "add_house":
                return self.add_house(q)
            if action == "get_house":
                found = self.houses.get(links[-1] if links else None, {})
                return {"Result": "OK", "data": [
                    {"id": i, "building_id": b, "number": n, "block": bl} for (n, bl, _), (i, b) in found.items()]}
            if action == "edit_building_coord":
                return {"Result": "OK"}
            if verb == "get":
                items = self.directory.get((kind, links), [])
                return {"Result": "OK", "data": [{"id": i, "name": n} for i, n in items]}
            if verb == "add":
                ident = self.new_id()
                self.directory.setdefault((kind, links), []).append((ident, q.get("name", "")))
                return {"Result": "OK", "Id": ident}
        return {"Result": "ERROR", "error": f"unknown action {action}"}

    def add_house(self, q):
        parent = next(((k, q[k]) for k in ("street_id", "area_id", "city_id") if k in q), None)
        key = (q.get("number", ""), q.get("block", ""), q.get("building", ""))
        under = self.houses.setdefault(parent, {})
        if key in under:
            return {"Result": "ERROR", "error": "Такой дом уже есть"}
        ident, building = self.new_id(), self.new_id()
        under[key] = (ident, building)
        return {"Result": "OK", "Id": ident, "building_id": building}

    def stats(self, clear):
        with self.mu:
            out = {"calls": dict(self.calls)}
            if clear:
                self.calls.clear()
        return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        path, _, raw = self.path.partition("?")
        q = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        if path == "/_stats":
            self.reply(self.server.store.stats(q.get("clear") == "1"))
            return
        time.sleep(self.server.latency)
        self.reply(self.server.store.answer(q))

    def reply(self, value):
        body = json.dumps(value, ensure_ascii=False).encode()
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.wfile.write(head + body)  # one write: no small-segment stalls

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--latency", type=float, default=0.02)
    args = ap.parse_args()
    socketserver.TCPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.store = Store()
    server.latency = args.latency
    print(f"PORT={server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
