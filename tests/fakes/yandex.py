"""Stand-in of the Yandex HTTP geocoder (https://geocode-maps.yandex.ru/1.x/), as vemora's client sees it.

Route: GET /yandex/1.x/ (vemora's YANDEX_GEOCODER_URL is http://127.0.0.1:PORT/yandex/1.x/).
Parameters read: "apikey", "geocode", "format" ("json"; anything else gets an XML body, like the
real service), "results" (how many features at most; default 10). Others are only recorded.

Behaviour:
- with a configured key, a missing or other "apikey" gets 403
  {"statusCode":403,"error":"Forbidden","message":"Invalid api key"}; without one any key passes;
- a missing or blank "geocode" gets 400 {"statusCode":400,"error":"Bad Request","message":...};
- a query in the answer table gets its answer; with a region loaded (action "region") every
  other query is answered from it (gazetteer.py): a house point, a street-level point, or
  "nothing found"; without one "*" in the table answers every other query; an unknown query gets
  the real "nothing found" shape: featureMember [] and found "0".
- every feature says what it found, as the real service does, in its GeocoderMetaData:
  "precision" (exact, number, near, range, street, other) and "kind" (house, street, locality, ...).

- "daily_limit" set: the key's requests of the day are counted (those with the right key), and
  every one past the limit gets 403 {"statusCode":403,"error":"Forbidden","message":
  "Limit is exceeded"}, the real service's answer to a spent daily quota.

Control (POST /_control/yandex/<action>):
  configure  {"api_key": text or null (no check), "answers": {query: script}, "replace": bool,
              "daily_limit": requests a day (0 or null = no limit; setting it starts a new day)}
  answer     {"query": text, "script": script}      one entry of the table
  region     {"files": [plain region file, ...], "miss_every": 7, "street_every": 0}   answer
             from these regions' houses (gazetteer.py); "files": [] ends it
  state      -> {"api_key", "answers", "daily_limit", "used_today"}

An answer script is one of
  a point:            {"lat": 55.75, "lon": 37.61, "match": "house", "text": "...", "name": "..."}
                      (pos is written "lon lat"). "match" is the level the feature names:
                      "house" (precision exact, kind house; the default), "road" (street, street),
                      "settlement" (other, locality) or "unstated" (neither field sent);
                      "precision" and "kind" given in the script win, null leaves one out
  a raw pos:          {"pos": <any JSON value>, ...}    e.g. "NaN 55.7", "37.6", "37.6\\t55.7 0",
                                                        a number, an array, null
  no point:           {"no_point": true}                GeoObject without "Point"
  raw feature:        {"feature_raw": <value>}          the featureMember element itself
                      {"geo_object_raw": <value>}       the element's "GeoObject"
  several features:   {"features": [feature script, ...]} (each feature script as above)
  raw body:           {"body_json": <value>} or {"body_text": "..."} with optional "status",
                      "content_type", "headers"; {"status": 429} alone sends a JSON error body
  huge body:          add "huge_bytes": N to a point answer: a padding text of N bytes placed
                      before "featureMember", so the whole body must be read to find the point
  deep nesting:       add "nested_depth": N (and "nested_kind": "array" | "object"): a value nested
                      N levels deep inside the GeoObject next to its Point
"""

import hashlib
import re

import gazetteer
from common import ControlError, Response, Service, json_bytes, json_response, scripted_body

FORBIDDEN = {"statusCode": 403, "error": "Forbidden", "message": "Invalid api key"}
LIMIT_EXCEEDED = {"statusCode": 403, "error": "Forbidden", "message": "Limit is exceeded"}


def _num(x):
    if isinstance(x, str):
        return x
    return repr(float(x)) if isinstance(x, float) else str(x)


def _error(status, message):
    names = {400: "Bad Request", 403: "Forbidden", 429: "Too Many Requests",
             500: "Internal Server Error", 503: "Service Unavailable"}
    return {"statusCode": status, "error": names.get(status, "Error"), "message": message}


# The level fields of a feature for each "match" of a script.
LEVELS = {
    "house": {"precision": "exact", "kind": "house"},
    "road": {"precision": "street", "kind": "street"},
    "settlement": {"precision": "other", "kind": "locality"},
    "unstated": {"precision": None, "kind": None},
}


def _level(script):
    level = LEVELS.get(script.get("match", "house"))
    if level is None:
        raise ControlError(f'"match" is one of {", ".join(LEVELS)}')
    return {k: script.get(k, v) for k, v in level.items()}


def _feature(script, query):
    if "feature_raw" in script:
        return script["feature_raw"]
    if "geo_object_raw" in script:
        return {"GeoObject": script["geo_object_raw"]}
    text = script.get("text", f"Россия, {query}")
    level = _level(script)
    data = {"precision": level["precision"], "text": text, "kind": level["kind"],
            "Address": {"country_code": "RU", "formatted": text,
                        "Components": [{"kind": "country", "name": "Россия"}]}}
    meta = {"GeocoderMetaData": {k: v for k, v in data.items() if v is not None}}
    geo = {"metaDataProperty": meta,
           "name": script.get("name", text.rsplit(", ", 1)[-1]),
           "description": script.get("description", "Россия")}
    if "lat" in script and "lon" in script and not isinstance(script["lat"], str):
        lat, lon = float(script["lat"]), float(script["lon"])
        geo["boundedBy"] = {"Envelope": {"lowerCorner": f"{lon - 0.004:.6f} {lat - 0.002:.6f}",
                                         "upperCorner": f"{lon + 0.004:.6f} {lat + 0.002:.6f}"}}
    geo["uri"] = "ymapsbm1://geo?data=" + hashlib.sha1(text.encode()).hexdigest()[:16]
    if "nested_depth" in script:
        # a marker, replaced in the JSON text (json.dumps would recurse too deep)
        geo["deep"] = f"@@NESTED:{int(script['nested_depth'])}:{script.get('nested_kind', 'array')}@@"
    if not script.get("no_point"):
        if "pos" in script:
            geo["Point"] = {"pos": script["pos"]}
        elif "lat" in script and "lon" in script:
            geo["Point"] = {"pos": f"{_num(script['lon'])} {_num(script['lat'])}"}
    return {"GeoObject": geo}


_NESTED = re.compile(rb'"@@NESTED:(\d+):(array|object)@@"')


def _nested_text(match):
    depth = int(match.group(1))
    if match.group(2) == b"object":
        return b'{"a":' * depth + b"0" + b"}" * depth
    return b"[" * depth + b"]" * depth


class YandexService(Service):
    name = "yandex"
    mount = "/yandex/"

    def reset(self):
        self.api_key = None
        self.answers = {}
        self.region = None
        self.daily_limit = 0
        self.used_today = 0

    def routes(self):
        return [("GET", "/yandex/1.x/", self.geocode)]

    def control(self, action, payload):
        if action == "configure":
            if "api_key" in payload:
                self.api_key = payload["api_key"]
            if "daily_limit" in payload:
                self.daily_limit = int(payload["daily_limit"] or 0)
                self.used_today = 0
            answers = payload.get("answers") or {}
            if not isinstance(answers, dict):
                raise ControlError("answers must map query text to an answer script")
            if payload.get("replace"):
                self.answers = {}
            self.answers.update(answers)
            return {"ok": True}
        if action == "answer":
            self.answers[payload["query"]] = payload["script"]
            return {"ok": True}
        if action == "region":
            self.region = gazetteer.from_control(payload)
            return {"ok": True}
        if action == "state":
            return {"api_key": self.api_key, "answers": self.answers,
                    "daily_limit": self.daily_limit, "used_today": self.used_today}
        return super().control(action, payload)

    def geocode(self, req):
        if self.api_key is not None and req.param("apikey") != self.api_key:
            return json_response(FORBIDDEN, 403)
        if self.daily_limit > 0:
            if self.used_today >= self.daily_limit:
                return json_response(LIMIT_EXCEEDED, 403)
            self.used_today += 1
        query = req.param("geocode")
        if query is None or not query.strip():
            return json_response(_error(400, 'Missing "geocode" parameter'), 400)
        try:
            results = int(req.param("results", "10"))
        except ValueError:
            return json_response(_error(400, "Invalid parameter: results"), 400)
        if req.param("format", "xml") != "json":
            xml = ('<?xml version="1.0" encoding="utf-8"?>\n<ymaps xmlns="http://maps.yandex.ru/'
                   'ymaps/1.x"><GeoObjectCollection/></ymaps>\n')
            return Response(200, xml, "application/xml; charset=utf-8")

        script = self.answers.get(query)
        if script is None and self.region is not None:
            found = self.region.locate(query)
            script = {"match": found.match, "lat": found.lat, "lon": found.lon} if found \
                else {"features": []}
        if script is None:
            script = self.answers.get("*", {"features": []})
        if not isinstance(script, dict):
            raise ControlError("a Yandex answer script is a JSON object")
        scripted = scripted_body(script)
        if scripted is not None:
            if scripted.status != 200 and "body_json" not in script and "body_text" not in script:
                return json_response(_error(scripted.status, "scripted error"), scripted.status)
            return scripted

        feature_scripts = script["features"] if "features" in script else [script]
        features = [_feature(f, query) for f in feature_scripts][: max(results, 0)]
        meta = {"GeocoderResponseMetaData": {"request": query, "results": str(results),
                                             "found": str(len(feature_scripts))}}
        collection = {"metaDataProperty": meta}
        if "huge_bytes" in script:
            meta["GeocoderResponseMetaData"]["padding"] = "x" * int(script["huge_bytes"])
        collection["featureMember"] = features
        body = json_bytes({"response": {"GeoObjectCollection": collection}})
        body = _NESTED.sub(_nested_text, body)
        return Response(200, body, "application/json; charset=utf-8")
