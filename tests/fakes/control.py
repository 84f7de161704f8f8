"""Test-side client of the fake services process (server.py). Standard library only; imports
nothing from its siblings, so a conftest can load it with

    sys.path.insert(0, str(REPO / "tests" / "fakes"))
    from control import FakeServices

Typical session fixture:

    @pytest.fixture(scope="session")
    def fakes():
        with FakeServices().start() as f:
            yield f

    @pytest.fixture
    def fake(fakes):
        fakes.reset()
        return fakes

and vemora started with the environment of `fakes.env()` (YANDEX_GEOCODER_URL, NOMINATIM_URL,
DISTRIBUTION_URL).
"""

import base64
import hashlib
import json
import os
import select
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server.py")


class FakeError(RuntimeError):
    pass


class RecordedRequest:
    """One request the fake received (see server.py for the record's fields)."""

    def __init__(self, rec):
        self.raw = rec
        self.id = rec["id"]
        self.service = rec["service"]
        self.method = rec["method"]
        self.path = rec["path"]
        self.raw_query = rec["raw_query"]
        self.query = rec["query"]
        self.headers = [tuple(h) for h in rec["headers"]]
        self.body = base64.b64decode(rec["body_b64"])
        self.time = rec["time"]
        self.status = rec["status"]
        self.fault = rec["fault"]

    def param(self, name, default=None):
        values = self.query.get(name)
        return values[0] if values else default

    def header(self, name, default=None):
        lname = name.lower()
        for key, value in self.headers:
            if key.lower() == lname:
                return value
        return default

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        q = f"?{self.raw_query}" if self.raw_query else ""
        return f"<{self.service} {self.method} {self.path}{q} -> {self.status}>"


class FakeServices:
    def __init__(self, python="/usr/bin/python3", port=0, verbose=False):
        self.python = python
        self.requested_port = port
        self.verbose = verbose
        self.proc = None
        self.port = None

    # ---- process ----

    def start(self, timeout=10.0):
        args = [self.python, SERVER, "--port", str(self.requested_port), "--exit-on-stdin-eof"]
        if self.verbose:
            args.append("--verbose")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop()
                raise FakeError(f"fake services did not start (got {line!r})")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                byte = os.read(self.proc.stdout.fileno(), 1)
                if not byte:
                    continue
                line += byte
        text = line.decode().strip()
        if not text.startswith("FAKE_PORT="):
            self.stop()
            raise FakeError(f"unexpected first line from the fake: {text!r}")
        self.port = int(text.split("=", 1)[1])
        return self

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()  # the server exits on stdin EOF
            self.proc.wait(timeout=5)
        except (subprocess.TimeoutExpired, OSError):
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- URLs ----

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def yandex_url(self):
        return f"{self.base_url}/yandex/1.x/"

    @property
    def nominatim_url(self):
        return f"{self.base_url}/nominatim"

    @property
    def dist_url(self):
        return f"{self.base_url}/dist"

    def env(self):
        """Environment for vemora pointing at these fakes."""
        return {"YANDEX_GEOCODER_URL": self.yandex_url, "NOMINATIM_URL": self.nominatim_url,
                "DISTRIBUTION_URL": self.dist_url}

    # ---- control transport ----

    def _call(self, method, path, payload=None, timeout=10.0):
        data = None if payload is None else json.dumps(payload).encode()
        req = urllib.request.Request(f"{self.base_url}/_control/{path}", data=data,
                                     method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise FakeError(f"control {path}: {e.code} {e.read().decode(errors='replace')}")

    def post(self, path, payload=None, timeout=10.0):
        return self._call("POST", path, payload if payload is not None else {}, timeout=timeout)

    # ---- everything ----

    def reset(self):
        """Forget all answers, settings, fault rules and recorded requests; wake stalls."""
        self.post("reset")

    def health(self):
        return self._call("GET", "health")

    # ---- faults ----

    def fault(self, service, kind, times=1, *, path=None, params=None, method=None, skip=0,
              delay_s=0, **args):
        """Add a fault rule (faults.py). times=None means always. Kind arguments as keywords:
        status=, body=, body_json=, content_type=, headers= (kind "status"); body= ("not_json");
        keep_bytes= ("truncate", "stall"); stall_s=, then= ("stall"); rst= ("drop")."""
        rule = {"service": service, "kind": kind, "times": times, "skip": skip,
                "delay_s": delay_s}
        if path is not None:
            rule["path"] = path
        if params is not None:
            rule["params"] = params
        if method is not None:
            rule["method"] = method
        rule.update(args)
        return self.post("faults", rule)["id"]

    def faults(self):
        return self._call("GET", "faults")["faults"]

    def clear_faults(self):
        self.post("faults/clear")

    def release_stalls(self):
        self.post("stall/release")

    # ---- request log ----

    def requests(self, service=None, clear=False):
        q = {}
        if service is not None:
            q["service"] = service
        if clear:
            q["clear"] = "1"
        path = "requests" + (("?" + urllib.parse.urlencode(q)) if q else "")
        return [RecordedRequest(r) for r in self._call("GET", path)["requests"]]

    def clear_requests(self):
        self.post("requests/clear")

    # ---- Yandex ----

    def yandex_configure(self, api_key=..., answers=None, replace=False):
        """api_key: the key the fake demands (None: any key passes; ...: unchanged)."""
        payload = {"answers": answers or {}, "replace": replace}
        if api_key is not ...:
            payload["api_key"] = api_key
        self.post("yandex/configure", payload)

    def yandex_answer(self, query, script=None, **kw):
        """yandex_answer("Россия, г Москва, ...", lat=55.75, lon=37.61) or with a script dict
        (see yandex.py: match= "road" | "settlement" | "unstated", precision=, kind=, pos=,
        features=, body_json=, status=, huge_bytes=, nested_depth= ...)."""
        self.post("yandex/answer", {"query": query, "script": dict(script or {}, **kw)})

    # ---- Nominatim ----

    def nominatim_configure(self, answers=None, replace=False, min_interval=None,
                            require_user_agent=None):
        payload = {"answers": answers or {}, "replace": replace}
        if min_interval is not None:
            payload["min_interval"] = min_interval
        if require_user_agent is not None:
            payload["require_user_agent"] = require_user_agent
        self.post("nominatim/configure", payload)

    def nominatim_answer(self, query, script):
        """script: a list of places, one place, or a scripted body; see house()/road()."""
        self.post("nominatim/answer", {"query": query, "script": script})

    @staticmethod
    def house(lat, lon, **kw):
        return dict(kw, match="house", lat=lat, lon=lon)

    @staticmethod
    def road(lat, lon, **kw):
        return dict(kw, match="road", lat=lat, lon=lon)

    @staticmethod
    def settlement(lat, lon, **kw):
        return dict(kw, match="settlement", lat=lat, lon=lon)

    @staticmethod
    def unstated(lat, lon, **kw):
        """A place without class, type, addresstype and place_rank."""
        return dict(kw, match="unstated", lat=lat, lon=lon)

    def nominatim_times(self):
        """Fake-side monotonic arrival times of all Nominatim searches since the last reset."""
        return self.post("nominatim/state")["times"]

    def geocoders_region(self, files, miss_every=7, street_every=0):
        """Yandex and Nominatim answer every query outside their answer tables from the houses
        of these plain region files (gazetteer.py), missing one address in `miss_every` and
        finding only the street of one in `street_every` of the others (0: none)."""
        payload = {"files": [os.fspath(f) for f in files], "miss_every": miss_every,
                   "street_every": street_every}
        # Reading large files takes longer than a control call may: the sandbox with its
        # 100,000-house region and the catalogue's two smaller ones needs some 20 s. Both
        # stand-ins share what was read.
        self.post("yandex/region", payload, timeout=300.0)
        self.post("nominatim/region", payload, timeout=300.0)

    # ---- distribution ----

    def dist_catalogue(self, key, entries=None, body_text=None):
        payload = {"key": key}
        if body_text is not None:
            payload["body_text"] = body_text
        else:
            payload["entries"] = list(entries or [])
        self.post("distribution/catalogue", payload)

    def dist_file(self, code, data=None, path=None, sha256=True, encrypted=None, headers=None):
        """Serve `data` (bytes or text) or the file at `path` (streamed from disk) for `code`.
        sha256: True the real hash, None/False no X-SHA256, a text sent as is.
        encrypted: None no X-Encrypted, True "1", False "0", a text sent as is."""
        payload = {"code": code, "sha256": sha256, "encrypted": encrypted,
                   "headers": headers or {}}
        if path is not None:
            payload["path"] = os.fspath(path)
        elif isinstance(data, str):
            payload["text"] = data
        else:
            payload["data_b64"] = base64.b64encode(data or b"").decode()
        return self.post("distribution/file", payload)

    def dist_generate(self, key, code, folder, **options):
        """A region file made now and listed in the key's catalogue (distribution.py "generate"):
        options houses=, seed=, encrypted=, region_key=, binary=, name=, updated_at=."""
        return self.post("distribution/generate",
                         dict(options, key=key, code=code, dir=os.fspath(folder)))

    @staticmethod
    def region_entry(code, name="", encrypted=False, data=None, size_bytes=None, sha256=None,
                     updated_at="2025-01-01T00:00:00Z", download_url=None):
        """A catalogue entry as the service publishes it; with `data` the size and hash are
        taken from it unless given."""
        if data is not None:
            size_bytes = len(data) if size_bytes is None else size_bytes
            sha256 = hashlib.sha256(data).hexdigest() if sha256 is None else sha256
        return {"region_code": code, "region_name": name, "encrypted": encrypted,
                "size_bytes": size_bytes or 0, "updated_at": updated_at, "sha256": sha256 or "",
                "download_url": download_url or f"/api/distribution/files/{code}"}

    # ---- UserSide ----

    @property
    def userside_url(self):
        return f"{self.base_url}/userside/api"

    def userside_env(self, key):
        """ERP_URL and ERP_KEY naming the UserSide stand-in. env() leaves them out, so an
        instance starts with no ERP configured; add these where a test wants one."""
        return {"ERP_URL": self.userside_url, "ERP_KEY": key}

    def userside_configure(self, **settings):
        """Settings of userside.py: key= (None: any key passes), shape= ("array", "object",
        "top"), shapes= {action: shape}, id_type= ("number", "text"), duplicate_error=,
        building_id_in_answer=, street_needs_city=. Settings not named stay as they are."""
        self.post("userside/configure", settings)

    def userside_add(self, kind, name=None, **fields):
        """Seed one object of the ERP's address tree; returns {"id"} (houses also
        "building_id"). userside_add("city", "Тверь", province_id=p), userside_add("house",
        city_id=c, street_id=s, number="5", coord="56.85,35.9", customers=2)."""
        payload = dict(fields, kind=kind)
        if name is not None:
            payload["name"] = name
        return self.post("userside/add", payload)

    def userside_customers(self, house_id, count):
        """Customers that get_customers_id reports for this id (a house or building id)."""
        self.post("userside/customers", {"house_id": house_id, "count": count})

    def userside_latency(self, seconds, action="*"):
        """Answer every call of `action` ("*": every action) `seconds` late; 0 removes it."""
        self.post("userside/latency", {"action": action, "seconds": seconds})

    def userside_seed_region(self, region_file, **options):
        """The ERP's tree of part of a region file (userside.py "seed_region"): options
        settlements=, streets=, houses=, coord_every=, customers_every=."""
        return self.post("userside/seed_region", dict(options, file=os.fspath(region_file)))

    def userside_state(self):
        return self.post("userside/state")

    def userside_tree(self):
        """The stored tree: {"province": [record, ...], ..., "house": [...]}, in id order."""
        return self.userside_state()["tree"]

    def userside_objects(self, kind, **match):
        """Stored records of `kind` whose fields equal every keyword given."""
        return [r for r in self.userside_tree()[kind]
                if all(r.get(k) == v for k, v in match.items())]

    def userside_calls(self, action=None):
        """Recorded UserSide requests, only those of `action` when one is given."""
        return [r for r in self.requests("userside")
                if action is None or r.param("action") == action]

    def userside_fault(self, action, kind, times=1, params=None, **args):
        """A fault rule (see fault()) for the calls of one action, e.g.
        userside_fault("add_house", "status", status=500, params={"number": "13"})."""
        return self.fault("userside", kind, times, params=dict(params or {}, action=action),
                          **args)

    def userside_refuse(self, action, error, times=1, params=None):
        """The ERP refuses calls of `action` with {"Result": "ERROR", "error": error}."""
        return self.userside_fault(action, "status", times, params, status=200,
                                   body_json={"Result": "ERROR", "error": error})


if __name__ == "__main__":  # quick manual check: python3 control.py
    with FakeServices().start() as f:
        print(f.health(), f.env(), file=sys.stderr)
