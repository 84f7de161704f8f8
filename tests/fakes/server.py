#!/usr/bin/python3
"""One process that plays every remote service vemora calls, for tests.

    /usr/bin/python3 tests/fakes/server.py [--port N] [--exit-on-stdin-eof] [--verbose]

Listens on 127.0.0.1 (port 0 = a free port) and prints "FAKE_PORT=<port>" as the first line on
standard output; nothing else is ever written there. With --exit-on-stdin-eof the process ends
when its standard input closes, so a crashed test session leaves no fake behind, and ignores
SIGINT (a Ctrl-C to the owner's process group), so the owner decides when it goes.

Services and their URLs (configure vemora with these):
    yandex        http://127.0.0.1:PORT/yandex/1.x/       (YANDEX_GEOCODER_URL)
    nominatim     http://127.0.0.1:PORT/nominatim         (NOMINATIM_URL; vemora appends /search)
    distribution  http://127.0.0.1:PORT/dist              (DISTRIBUTION_URL)
    userside      http://127.0.0.1:PORT/userside/api      (the ERP URL given to vemora)

Control interface on the same port (JSON in and out; control.py wraps it):
    GET  /_control/health                  {"ok": true, "services": [...]}
    POST /_control/reset                   every service, every fault rule, the request log
    POST /_control/faults                  add a rule (see faults.py) -> {"id": n}
    GET  /_control/faults                  the rules with their counters
    POST /_control/faults/clear
    GET  /_control/requests[?service=S][&clear=1]   {"requests": [record, ...]}
    POST /_control/requests/clear
    POST /_control/stall/release           wake every sleeping delay and stall now
    POST /_control/<service>/<action>      the service's own settings (see its module)

A request record: {"id", "service" (null when no service's mount matches), "method", "path" (raw,
percent-encoded), "raw_query", "query" {name: [values]}, "headers" [[name, value], ...],
"body_b64", "time" (time.monotonic() of this process when the head arrived), "status" (the status
sent, null for a dropped connection), "fault" (id and kind of the rule applied, or null)}.
"""

import argparse
import base64
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import ControlError, Request, Response, json_response, text_response  # noqa: E402
from faults import FaultBook, FaultError  # noqa: E402
import distribution  # noqa: E402
import nominatim  # noqa: E402
import userside  # noqa: E402
import yandex  # noqa: E402

# The stand-ins of this process. A new one is one module with one Service subclass, imported
# above and added here; nothing else in this file changes.
SERVICE_CLASSES = [
    yandex.YandexService,
    nominatim.NominatimService,
    distribution.DistributionService,
    userside.UserSideService,
]

CONTROL_PREFIX = "/_control/"
MAX_BODY = 64 * 1024 * 1024


class FakeState:
    """Everything the process knows: services, route table, fault rules, request log."""

    def __init__(self, service_classes, verbose=False):
        self.verbose = verbose
        self.services = {}
        self.routes = []  # (method, pattern, is_prefix, service, handler)
        for cls in service_classes:
            svc = cls()
            if svc.name in self.services:
                raise RuntimeError(f"two services named {svc.name}")
            self.services[svc.name] = svc
            for method, pattern, handler in svc.routes():
                prefix = pattern.endswith("*")
                self.routes.append((method, pattern.rstrip("*"), prefix, svc, handler))
        # exact routes before prefix routes, longer prefixes before shorter ones
        self.routes.sort(key=lambda r: (r[2], -len(r[1])))
        self.faults = FaultBook()
        self.log_lock = threading.Lock()
        self.log = []
        self.next_id = 1
        self.release = threading.Event()

    def reset(self):
        for svc in self.services.values():
            with svc.lock:
                svc.reset()
        self.faults.clear()
        self.clear_log()
        self.release_waits()

    def release_waits(self):
        old, self.release = self.release, threading.Event()
        old.set()

    def wait(self, seconds):
        if seconds > 0:
            self.release.wait(seconds)

    def clear_log(self):
        with self.log_lock:
            self.log = []

    def record(self, entry):
        with self.log_lock:
            entry["id"] = self.next_id
            self.next_id += 1
            self.log.append(entry)

    def service_for_path(self, path):
        best = None
        for svc in self.services.values():
            if path.startswith(svc.mount) and (best is None or len(svc.mount) > len(best.mount)):
                best = svc
        return best

    def route(self, method, path):
        """(service, handler, rest of path); for a path that has routes only for other methods
        (None, None, allowed methods); for an unknown path (None, None, None)."""
        allowed = []
        for r_method, pattern, prefix, svc, handler in self.routes:
            hit = path.startswith(pattern) if prefix else path == pattern
            if not hit:
                continue
            if r_method == method or (method == "HEAD" and r_method == "GET"):
                return svc, handler, path[len(pattern):] if prefix else ""
            allowed.append(r_method)
        return None, None, (sorted(set(allowed)) or None)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; without this, Nagle and delayed ACKs
    # add ~40 ms to every exchange.
    disable_nagle_algorithm = True
    server_version = "vemora-fake/1.0"
    sys_version = ""
    timeout = 120  # idle keep-alive connections end after this

    state: FakeState = None  # set by main()

    def log_message(self, fmt, *args):
        if self.state.verbose:
            sys.stderr.write("fake: %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    # ---- reading ----

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("request body too large for the fake")
        return self.rfile.read(length) if length > 0 else b""

    # ---- dispatch ----

    def _dispatch(self):
        arrived = time.monotonic()
        split = urlsplit(self.path)
        path, raw_query = split.path, split.query
        query = parse_qs(raw_query, keep_blank_values=True)
        headers = list(self.headers.items())
        body = self._read_body()

        if path.startswith(CONTROL_PREFIX):
            self._send(self._control(path[len(CONTROL_PREFIX):], query, body))
            return

        state = self.state
        svc = state.service_for_path(path)
        entry = {"service": svc.name if svc else None, "method": self.command, "path": path,
                 "raw_query": raw_query, "query": query, "headers": headers,
                 "body_b64": base64.b64encode(body).decode("ascii"), "time": arrived,
                 "status": None, "fault": None}
        state.record(entry)

        rule = state.faults.take(entry["service"], self.command, path, query) if svc else None
        if rule is not None:
            entry["fault"] = {"id": rule.id, "kind": rule.kind}
            state.wait(rule.delay_s)
            early = self._fault_answer(rule)
            if rule.kind == "drop":
                self._drop(rule.script.get("rst", False))
                return
            if early is not None:
                entry["status"] = early.status
                self._send(early)
                return

        owner, handler, extra = state.route(self.command, path)
        if handler is None:
            if extra:
                resp = text_response("405 method not allowed\n", 405,
                                     headers=[("Allow", ", ".join(extra))])
            else:
                resp = text_response("404 page not found\n", 404)
        else:
            req = Request(self.command, path, raw_query, query, headers, body, arrived, extra)
            try:
                with owner.lock:
                    resp = handler(req)
            except Exception:  # a bug in a stand-in must show up, not hang the test
                traceback.print_exc(file=sys.stderr)
                resp = text_response("fake handler error:\n" + traceback.format_exc(), 500)
        entry["status"] = resp.status
        if rule is not None and rule.kind in ("truncate", "stall"):
            self._send_faulty(resp, rule)
        else:
            self._send(resp)

    def _fault_answer(self, rule):
        script = rule.script
        if rule.kind == "status":
            headers = list((script.get("headers") or {}).items())
            if "body_json" in script:
                return json_response(script["body_json"], int(script.get("status", 500)), headers)
            return Response(int(script.get("status", 500)), script.get("body", ""),
                            script.get("content_type", "text/plain; charset=utf-8"), headers)
        if rule.kind == "not_json":
            body = script.get("body", "<html><body><h1>502 Bad Gateway</h1></body></html>\n")
            return Response(200, body, "application/json; charset=utf-8")
        return None

    # ---- writing ----

    def _head(self, resp, length):
        self.send_response(resp.status)
        for name, value in resp.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def _send(self, resp):
        self._head(resp, resp.length())
        if self.command != "HEAD":
            for chunk in resp.chunks():
                self.wfile.write(chunk)
        self.wfile.flush()

    def _send_limited(self, resp, limit):
        """Send at most `limit` bytes of the body; returns the bytes sent."""
        sent = 0
        for chunk in resp.chunks():
            if sent >= limit:
                break
            piece = chunk[: limit - sent]
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()
        return sent

    def _send_faulty(self, resp, rule):
        script = rule.script
        length = resp.length()
        if rule.kind == "truncate":
            declared = max(length, 1)
            keep = script.get("keep_bytes")
            keep = min(length // 2 if keep is None else int(keep), declared - 1)
            self._head(resp, declared)
            self._send_limited(resp, keep)
            self.close_connection = True
            return
        # stall
        keep = min(int(script.get("keep_bytes", 0) or 0), length)
        self._head(resp, length)
        self._send_limited(resp, keep)
        self.state.wait(float(script.get("stall_s", 30)))
        if script.get("then", "close") == "finish":
            skipped = 0
            for chunk in resp.chunks():  # resend from where we stopped
                if skipped + len(chunk) <= keep:
                    skipped += len(chunk)
                    continue
                self.wfile.write(chunk[max(0, keep - skipped):])
                skipped += len(chunk)
            self.wfile.flush()
        else:
            self.close_connection = True

    def _drop(self, rst):
        self.close_connection = True
        try:
            if rst:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.server.reset_sockets.add(id(self.connection))
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- control interface ----

    def _control(self, sub, query, body):
        state = self.state
        method = self.command
        try:
            payload = json.loads(body) if body.strip() else {}
        except ValueError:
            return json_response({"error": "control body is not JSON"}, 400)
        try:
            if sub == "health":
                return json_response({"ok": True, "services": sorted(state.services)})
            if method != "POST" and sub not in ("faults", "requests"):
                return json_response({"error": "control actions are POST"}, 405)
            if sub == "reset":
                state.reset()
                return json_response({"ok": True})
            if sub == "faults":
                if method == "GET":
                    return json_response({"faults": state.faults.list()})
                return json_response({"id": state.faults.add(payload)})
            if sub == "faults/clear":
                state.faults.clear()
                return json_response({"ok": True})
            if sub in ("requests", "requests/clear"):
                want = (query.get("service") or [None])[0]
                with state.log_lock:
                    records = [dict(r) for r in state.log
                               if want is None or r["service"] == want]
                    if sub == "requests/clear" or (query.get("clear") or ["0"])[0] == "1":
                        if want is None:
                            state.log = []
                        else:
                            state.log = [r for r in state.log if r["service"] != want]
                return json_response({"requests": records})
            if sub == "stall/release":
                state.release_waits()
                return json_response({"ok": True})
            name, _, action = sub.partition("/")
            svc = state.services.get(name)
            if svc is None or not action:
                return json_response({"error": f"unknown control path {sub!r}"}, 404)
            with svc.lock:
                return json_response(svc.control(action, payload))
        except (ControlError, FaultError, ValueError, TypeError, KeyError) as e:
            return json_response({"error": f"{type(e).__name__}: {e}"}, 400)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, *args, **kwargs):
        self.reset_sockets = set()  # connections to close with a TCP reset (fault "drop", rst)
        super().__init__(*args, **kwargs)

    def shutdown_request(self, request):
        if id(request) in self.reset_sockets:
            self.reset_sockets.discard(id(request))
            self.close_request(request)  # no FIN first: linger 0 makes close() send RST
            return
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # broken pipes from clients that hung up on purpose are normal here
        if Handler.state is not None and Handler.state.verbose:
            super().handle_error(request, client_address)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--verbose", action="store_true", help="log requests to standard error")
    args = ap.parse_args(argv)

    Handler.state = FakeState(SERVICE_CLASSES, verbose=args.verbose)
    server = Server(("127.0.0.1", args.port), Handler)
    sys.stdout.write(f"FAKE_PORT={server.server_address[1]}\n")
    sys.stdout.flush()

    if args.exit_on_stdin_eof:
        # The owner ends us by closing standard input, in its own time: a Ctrl-C that reaches its
        # whole process group must not end us before it has stopped what talks to us.
        signal.signal(signal.SIGINT, signal.SIG_IGN)

        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            finally:
                os._exit(0)
        threading.Thread(target=watch_stdin, daemon=True).start()

    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
