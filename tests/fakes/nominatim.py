"""Stand-in of an OpenStreetMap Nominatim search service, as vemora's client sees it.

Route: GET /nominatim/search (vemora's NOMINATIM_URL is http://127.0.0.1:PORT/nominatim and the
client appends "/search"; a doubled slash or any other path is not routed and shows up in the
request log with status 404).

Parameters read: "q", "format" ("json": places carry "class", as vemora's client reads them;
"jsonv2": the same places with "category" instead of "class", as the real service does; absent:
jsonv2, the real default; anything else 400), "limit" (default 10, at most 40). "countrycodes" and
the rest are only recorded. The User-Agent is recorded with every request (request log headers).

Behaviour, in this order:
- "min_interval" set: a request that comes sooner than that many seconds after the previous
  Nominatim request, from any client, gets 429 (the real service's answer to clients that
  ignore its usage policy: one request a second in total), with "Retry-After" when
  "retry_after" is set;
- "require_user_agent" set: a request without a User-Agent gets 403;
- a missing or blank "q" gets 400 with the real service's JSON error shape;
- a "q" in the answer table gets its answer; with a region loaded (action "region") every other
  "q" is answered from it (gazetteer.py): one house, one road (a street-level answer), or [];
  without one "*" answers every other query and an unknown one gets [].
- every place says what it is, as the real service does: "class", "type", "addresstype" and
  "place_rank".

Control (POST /_control/nominatim/<action>):
  configure  {"answers": {q: script}, "replace": bool, "min_interval": seconds (0 = off),
              "retry_after": seconds or null, "require_user_agent": bool}
  answer     {"query": q, "script": script}
  region     {"files": [plain region file, ...], "miss_every": 7, "street_every": 0}   answer
             from these regions' houses (gazetteer.py); "files": [] ends it
  state      -> the settings, the answer table and "times": arrival times of all searches

An answer script is a list of places (or one place), or a scripted raw body ({"body_json": ...},
{"body_text": ...}, {"status": 429}, see common.scripted_body). A place is
  {"match": "house" | "road" | "settlement" | "unstated", "lat": 55.75, "lon": 37.61,
   "display_name": "..." (default q), "class": ..., "type": ..., "addresstype": ...,
   "place_rank": ..., "name": ..., "extra": {key: value}}
"house" (the default) gives class "building", type "yes", addresstype "building", place_rank 30;
"road" gives class "highway", type "residential", addresstype "road", place_rank 26;
"settlement" gives class "place", type "village", addresstype "village", place_rank 19;
"unstated" sends none of these four (a service that names no level); explicit keys win, and
a null one is left out. "lat"/"lon" are sent as
texts like the real service (a text given is sent unchanged); "extra" overrides or adds any key
last, a null value removes it (e.g. {"extra": {"lat": 55.75}} sends lat as a number,
{"extra": {"lon": null}} leaves lon out).
"""

import gazetteer
from common import ControlError, Service, json_response, scripted_body, text_response

LICENCE = "Data © OpenStreetMap contributors, ODbL 1.0. http://osm.org/copyright"
PRESETS = {
    "house": {"class": "building", "type": "yes", "addresstype": "building", "osm_type": "way",
              "place_rank": 30},
    "road": {"class": "highway", "type": "residential", "addresstype": "road", "osm_type": "way",
             "place_rank": 26},
    "settlement": {"class": "place", "type": "village", "addresstype": "village",
                   "osm_type": "node", "place_rank": 19},
    "unstated": {"class": None, "type": None, "addresstype": None, "osm_type": "node",
                 "place_rank": None},
}
LEVEL_KEYS = ("class", "type", "place_rank", "addresstype")


def _text_num(x):
    if isinstance(x, str):
        return x
    return repr(float(x)) if isinstance(x, float) else str(x)


def _error(message):
    return {"error": {"code": 400, "message": message}}


class NominatimService(Service):
    name = "nominatim"
    mount = "/nominatim/"

    def reset(self):
        self.answers = {}
        self.min_interval = 0.0
        self.retry_after = None
        self.require_user_agent = False
        self.times = []
        self.next_place_id = 100000
        self.region = None

    def routes(self):
        return [("GET", "/nominatim/search", self.search)]

    def control(self, action, payload):
        if action == "configure":
            answers = payload.get("answers") or {}
            if not isinstance(answers, dict):
                raise ControlError("answers must map q to an answer script")
            if payload.get("replace"):
                self.answers = {}
            self.answers.update(answers)
            if "min_interval" in payload:
                self.min_interval = float(payload["min_interval"] or 0)
            if "retry_after" in payload:
                self.retry_after = payload["retry_after"]
            if "require_user_agent" in payload:
                self.require_user_agent = bool(payload["require_user_agent"])
            return {"ok": True}
        if action == "answer":
            self.answers[payload["query"]] = payload["script"]
            return {"ok": True}
        if action == "region":
            self.region = gazetteer.from_control(payload)
            return {"ok": True}
        if action == "state":
            return {"answers": self.answers, "min_interval": self.min_interval,
                    "require_user_agent": self.require_user_agent, "times": self.times}
        return super().control(action, payload)

    def _place(self, script, fmt, q):
        if not isinstance(script, dict):
            raise ControlError("a Nominatim place is a JSON object")
        preset = PRESETS.get(script.get("match", "house"))
        if preset is None:
            raise ControlError(f'"match" is one of {", ".join(PRESETS)}')
        self.next_place_id += 1
        lat, lon = script.get("lat", 55.7558), script.get("lon", 37.6173)
        display = script.get("display_name", q)
        place = {
            "place_id": self.next_place_id,
            "licence": LICENCE,
            "osm_type": script.get("osm_type", preset["osm_type"]),
            "osm_id": script.get("osm_id", self.next_place_id * 7),
            "lat": _text_num(lat),
            "lon": _text_num(lon),
            "class": script.get("class", preset["class"]),
            "type": script.get("type", preset["type"]),
            "place_rank": script.get("place_rank", preset["place_rank"]),
            "importance": script.get("importance", 0.00001),
            "addresstype": script.get("addresstype", preset["addresstype"]),
            "name": script.get("name", ""),
            "display_name": display,
        }
        if not isinstance(lat, str) and not isinstance(lon, str):
            la, lo = float(lat), float(lon)
            place["boundingbox"] = [f"{la - 0.0001:.7f}", f"{la + 0.0001:.7f}",
                                    f"{lo - 0.0001:.7f}", f"{lo + 0.0001:.7f}"]
        for key in LEVEL_KEYS:
            if place[key] is None:
                del place[key]
        if fmt == "jsonv2":
            place = {("category" if k == "class" else k): v for k, v in place.items()}
        for key, value in (script.get("extra") or {}).items():
            if value is None:
                place.pop(key, None)
            else:
                place[key] = value
        return place

    def search(self, req):
        previous = self.times[-1] if self.times else None
        self.times.append(req.time)
        if self.min_interval > 0 and previous is not None \
                and req.time - previous < self.min_interval:
            limited = text_response("Too Many Requests\n", 429)
            if self.retry_after is not None:
                limited.headers.append(("Retry-After", str(self.retry_after)))
            return limited
        if self.require_user_agent and not (req.header("User-Agent") or "").strip():
            return text_response("Access blocked: no User-Agent (see the usage policy)\n", 403)
        fmt = req.param("format", "jsonv2")
        if fmt not in ("json", "jsonv2"):
            return json_response(_error(f"fake Nominatim serves format json and jsonv2, not "
                                        f"{fmt!r}"), 400)
        q = req.param("q")
        if q is None or not q.strip():
            return json_response(_error("Nominatim API error: no search query"), 400)
        try:
            limit = min(max(int(req.param("limit", "10")), 1), 40)
        except ValueError:
            return json_response(_error("Integer number expected for parameter 'limit'"), 400)

        script = self.answers.get(q)
        if script is None and self.region is not None:
            found = self.region.locate(q)
            script = [{"match": found.match, "lat": found.lat, "lon": found.lon}] if found else []
        if script is None:
            script = self.answers.get("*", [])
        scripted = scripted_body(script)
        if scripted is not None:
            if scripted.status != 200 and "body_json" not in script and "body_text" not in script:
                return text_response(f"{scripted.status} scripted error\n", scripted.status)
            return scripted
        places = script if isinstance(script, list) else [script]
        return json_response([self._place(p, fmt, q) for p in places][:limit])
