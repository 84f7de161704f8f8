"""Scripted faults, applied by the server before a service handler answers.

A rule (JSON object, POST /_control/faults) has:

  matching   "service"  name of the stand-in ("yandex", "nominatim", "distribution", ...);
                        absent or null: any service (never the control interface)
             "method"   e.g. "GET"; absent: any
             "path"     prefix of the raw request path; absent: any
             "params"   {name: value}: each query parameter's first value must equal value
                        (a value of null: the parameter must be absent)
  counting   "skip"     let this many matching requests through untouched first (default 0)
             "times"    how many requests the fault hits: 1 (default), N, or null for always
  before     "delay_s"  sleep this long before acting (any kind; default 0)
  action     "kind", one of:
    "delay"      only the delay, then the service answers normally
    "status"     answer "status" (default 500) with "body" (text, default empty) or "body_json",
                 "content_type" (default text/plain) and extra "headers" {name: value}
    "not_json"   answer 200, Content-Type application/json, with "body" (default an HTML page)
    "truncate"   the service's own answer, with its full Content-Length, but only the first
                 "keep_bytes" bytes of the body (default half) are sent; then the connection closes
    "stall"      the service's own answer head and the first "keep_bytes" bytes (default 0), then
                 nothing for "stall_s" seconds (default 30); then "then": "close" (default: close
                 without the rest) or "finish" (send the rest: a slow but complete transfer)
    "drop"       read the request, then close the connection without any answer;
                 "rst": true closes with a TCP reset instead of an orderly close

Rules are tried in the order they were added; the first rule that matches and still has uses left
is taken; a rule still skipping counts the request down and lets later rules look at it.
A reset or a stall release wakes sleeping delays and stalls.
"""

import threading

KINDS = ("delay", "status", "not_json", "truncate", "stall", "drop")

_RULE_KEYS = {"service", "method", "path", "params", "skip", "times", "delay_s", "kind", "status",
              "body", "body_json", "content_type", "headers", "keep_bytes", "stall_s", "then",
              "rst"}


class FaultError(ValueError):
    pass


class FaultRule:
    def __init__(self, rule_id, script):
        if not isinstance(script, dict):
            raise FaultError("a fault rule is a JSON object")
        unknown = set(script) - _RULE_KEYS
        if unknown:
            raise FaultError(f"unknown fault keys: {sorted(unknown)}")
        kind = script.get("kind")
        if kind not in KINDS:
            raise FaultError(f"fault kind must be one of {KINDS}, got {kind!r}")
        times = script.get("times", 1)
        if times is not None and (not isinstance(times, int) or times < 1):
            raise FaultError("times must be a positive integer or null (always)")
        if script.get("then", "close") not in ("close", "finish"):
            raise FaultError('then must be "close" or "finish"')
        params = script.get("params") or {}
        if not isinstance(params, dict):
            raise FaultError("params must be an object")
        self.id = rule_id
        self.script = dict(script)
        self.kind = kind
        self.service = script.get("service")
        self.method = script.get("method")
        self.path = script.get("path")
        self.params = params
        self.skip_left = int(script.get("skip", 0))
        self.times_left = times  # None: always
        self.hits = 0
        self.delay_s = float(script.get("delay_s", 0) or 0)

    def matches(self, service, method, path, query):
        if self.service is not None and self.service != service:
            return False
        if self.method is not None and self.method.upper() != method:
            return False
        if self.path is not None and not path.startswith(self.path):
            return False
        for name, want in self.params.items():
            values = query.get(name)
            if want is None:
                if values:
                    return False
            elif not values or values[0] != str(want):
                return False
        return True

    def snapshot(self):
        return {"id": self.id, "rule": self.script, "hits": self.hits,
                "times_left": self.times_left, "skip_left": self.skip_left}


class FaultBook:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._next_id = 1

    def add(self, script):
        with self._lock:
            rule = FaultRule(self._next_id, script)
            self._next_id += 1
            self._rules.append(rule)
            return rule.id

    def clear(self):
        with self._lock:
            self._rules = []

    def list(self):
        with self._lock:
            return [r.snapshot() for r in self._rules]

    def take(self, service, method, path, query):
        """The rule that hits this request (its counters updated), or None."""
        with self._lock:
            for rule in self._rules:
                if rule.times_left == 0 or not rule.matches(service, method, path, query):
                    continue
                if rule.skip_left > 0:
                    rule.skip_left -= 1
                    continue
                if rule.times_left is not None:
                    rule.times_left -= 1
                rule.hits += 1
                return rule
            return None
