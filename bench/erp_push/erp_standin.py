#!/usr/bin/python3
"""A lean UserSide stand-in for the push and backfill benchmarks: answers every call after a
fixed latency, with constant-time work per call however many objects it holds, so that the
measured rate is vemora's and not the stand-in's. (The test fake in tests/fakes keeps a richer
tree whose per-call cost grows with the number of houses.)

    erp_standin.py [--port N] [--latency SECONDS]      # first stdout line: PORT=<port>
    erp_standin.py --city HOUSES [--street-houses N] [--missing-every K] ...

GET /api?cat=address&action=...   without --city: the actions the push uses (get_/add_ of
                                  province, district, city, area, street; add_house, get_house,
                                  edit_building_coord), stored as they are added
                                  with --city: one ERP city of HOUSES houses for the coordinate
                                  backfill, in streets of N houses (default 50); every K-th house
                                  (default 2) has no coordinates yet. get_city, get_street (by
                                  city or "id") and get_house (by city, street or name) answer
                                  lists encoded once at start-up, whatever their "limit";
                                  edit_building_coord and get_customers_id answer at once
GET /nominatim/search             with --city: one house-level place for every query
GET /_stats[?clear=1]             {"calls": {action: count}, "largest_answer_bytes": n} since the
                                  last clear (Nominatim searches count as "nominatim")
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


def encode(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


class CityStore:
    """One city for the backfill, its lists encoded once: answering is a dictionary lookup."""

    CITY, STREET0, HOUSE0, BUILDING0 = 7, 100000, 10000000, 50000000
    NOMINATIM = encode([{"lat": "55.75", "lon": "37.61", "class": "building", "type": "yes",
                         "addresstype": "building"}])
    OK = encode({"Result": "OK"})
    NO_CUSTOMERS = encode({"Result": "OK", "data": []})

    def __init__(self, houses, street_houses, missing_every):
        self.mu = threading.Lock()
        self.calls = {}
        self.largest = 0
        streets = (houses + street_houses - 1) // street_houses
        street_items = [{"id": self.STREET0 + k, "name": f"ул Улица {k}", "city_id": self.CITY}
                        for k in range(streets)]
        by_street = [[] for _ in range(streets)]
        for i in range(houses):
            k = i // street_houses
            street = self.STREET0 + k
            coords = [] if i % missing_every == 0 else [55.7 + i * 1e-6, 37.6]
            by_street[k].append({
                "id": self.HOUSE0 + i, "building_id": self.BUILDING0 + i, "number": str(i % street_houses + 1),
                "block": "", "building": "", "city_id": self.CITY, "street_id": street, "parent_id": street,
                "parent_ids": [self.CITY, street], "coordinates": coords,
                "full_name": f"Тверская обл, г Бенч, ул Улица {k}, д. {i % street_houses + 1}"})
        every = [h for street in by_street for h in street]
        self.answers = {
            ("get_city", ""): encode({"Result": "OK", "data": [{"id": self.CITY, "name": "г Бенч"}]}),
            ("get_street", f"city_id={self.CITY}"): encode({"Result": "OK", "data": street_items}),
            ("get_house", f"city_id={self.CITY}"): encode({"Result": "OK", "data": every}),
        }
        for k, item in enumerate(street_items):
            listing = encode({"Result": "OK", "data": by_street[k]})
            self.answers[("get_house", f"street_id={item['id']}")] = listing
            self.answers[("get_house", f"name={item['name']}")] = listing
            self.answers[("get_street", f"id={item['id']}")] = encode({"Result": "OK", "data": [item]})

    def answer(self, q):
        action = q.get("action", "")
        if action == "edit_building_coord":
            body = self.OK
        elif action == "get_customers_id":
            body = self.NO_CUSTOMERS
        else:
            # The one parameter that picks the list: a street, a name, a street id, else the city.
            pick = next((f"{k}={q[k]}" for k in ("street_id", "name", "id", "city_id") if k in q), "")
            body = self.answers.get((action, pick), self.NO_CUSTOMERS)
        self.count(action, len(body))
        return body

    def nominatim(self):
        self.count("nominatim", len(self.NOMINATIM))
        return self.NOMINATIM

    def count(self, action, size):
        with self.mu:
            self.calls[action] = self.calls.get(action, 0) + 1
            self.largest = max(self.largest, size)

    def stats(self, clear):
        with self.mu:
            out = {"calls": dict(self.calls), "largest_answer_bytes": self.largest}
            if clear:
                self.calls.clear()
                self.largest = 0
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
        if path == "/nominatim/search":
            self.reply(self.server.store.nominatim())
            return
        self.reply(self.server.store.answer(q))

    def reply(self, value):
        body = value if isinstance(value, bytes) else json.dumps(value, ensure_ascii=False).encode()
        head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        self.wfile.write(head + body)  # one write: no small-segment stalls

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--latency", type=float, default=0.02)
    ap.add_argument("--city", type=int, default=0, help="houses of the one backfill city (0: push store)")
    ap.add_argument("--street-houses", type=int, default=50)
    ap.add_argument("--missing-every", type=int, default=2)
    args = ap.parse_args()
    socketserver.TCPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.store = CityStore(args.city, args.street_houses, args.missing_every) if args.city else Store()
    server.latency = args.latency
    print(f"PORT={server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
