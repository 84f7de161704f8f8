"""Shared types of the fake services process: the request a service handler sees, the response it
returns, and the base class every service module derives from.

A service module (yandex.py, nominatim.py, distribution.py, later userside.py) defines one subclass
of `Service` and is listed in `SERVICE_CLASSES` of server.py. The server does the HTTP work,
recording and scripted faults; a service only turns a `Request` into a `Response` and answers its
own control actions.
"""

import json
import os
import threading


class ControlError(Exception):
    """A control request that cannot be carried out; answered 400 {"error": message}."""


class Request:
    """One request as a service handler sees it. `path` is the raw (still percent-encoded) path,
    `rest` the part of it after the matched route pattern, `query` maps each parameter to the list
    of its decoded values, `headers` is a list of (name, value) pairs in arrival order, `time` is
    time.monotonic() of the fake process when the request head had arrived."""

    def __init__(self, method, path, raw_query, query, headers, body, time, rest=""):
        self.method = method
        self.path = path
        self.raw_query = raw_query
        self.query = query
        self.headers = headers
        self.body = body
        self.time = time
        self.rest = rest

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def header(self, name, default=None):
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return default


class FileBody:
    """A response body streamed from a file on disk in chunks, never loaded whole."""

    CHUNK = 64 * 1024

    def __init__(self, path):
        self.path = path
        self.size = os.path.getsize(path)

    def chunks(self):
        with open(self.path, "rb") as f:
            while True:
                chunk = f.read(self.CHUNK)
                if not chunk:
                    return
                yield chunk


class Response:
    """What a handler returns. `body` is bytes or a FileBody; `headers` a list of (name, value)
    pairs (Content-Length is added by the server)."""

    def __init__(self, status=200, body=b"", content_type=None, headers=None):
        self.status = status
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.body = body
        self.headers = list(headers or [])
        if content_type:
            self.headers.insert(0, ("Content-Type", content_type))

    def length(self):
        if isinstance(self.body, FileBody):
            return self.body.size
        return len(self.body)

    def chunks(self):
        if isinstance(self.body, FileBody):
            yield from self.body.chunks()
        elif self.body:
            yield self.body


def json_bytes(value):
    """JSON as the real services write it: UTF-8, Cyrillic unescaped, compact."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def json_response(value, status=200, headers=None):
    return Response(status, json_bytes(value), "application/json; charset=utf-8", headers)


def text_response(text, status=200, content_type="text/plain; charset=utf-8", headers=None):
    return Response(status, text, content_type, headers)


def scripted_body(script):
    """A response fully scripted by a test, shared by the answer tables of the services.
    Returns None when `script` is not such a script. Keys:
      "status" (default 200), "body_text" (sent as is), "body_json" (any JSON value),
      "content_type", "headers" ({name: value})."""
    if not isinstance(script, dict):
        return None
    if not ({"status", "body_text", "body_json"} & script.keys()):
        return None
    status = int(script.get("status", 200))
    headers = list((script.get("headers") or {}).items())
    if "body_json" in script:
        return Response(status, json_bytes(script["body_json"]),
                        script.get("content_type", "application/json; charset=utf-8"), headers)
    return Response(status, script.get("body_text", ""),
                    script.get("content_type", "text/plain; charset=utf-8"), headers)


class Service:
    """Base of a stand-in. Subclasses set `name` (used in the request log, fault rules and the
    control path /_control/<name>/...) and `mount` (the path prefix of all its requests, so even a
    request to a path it has no route for is logged under its name), and implement:

      reset()                      forget every scripted answer and counter
      routes()                     [(method, pattern, handler)]; a pattern ending in "*" is a
                                   prefix, anything else an exact path; handler(Request) -> Response
      control(action, payload)     POST /_control/<name>/<action> with a JSON object body;
                                   returns a JSON-able value, raises ControlError on bad input

    The server calls handlers and control() holding `self.lock`, so a service needs no locking of
    its own; handlers must therefore return at once (no sleeping: latency, stalls and broken
    transfers are faults, applied outside the lock). Bodies from disk (FileBody) are streamed
    after the lock is released."""

    name = ""
    mount = ""

    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        raise NotImplementedError

    def routes(self):
        raise NotImplementedError

    def control(self, action, payload):
        raise ControlError(f"unknown action {action!r} for service {self.name}")
