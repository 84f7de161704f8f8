"""Stand-in of the UserSide ERP HTTP API, as vemora's ERP client, address writer, directory lookups
and coordinate backfill use it.

Route: GET /userside/api (vemora's ERP URL is http://127.0.0.1:PORT/userside/api). Every call
carries "key", "cat", "action" and the action's own parameters in its query. Every answer is a
JSON object with status 200: {"Result": "OK", ...} or {"Result": "ERROR", "error": text}, since the
ERP reports refusals in the body. Other statuses, broken bodies and dropped connections are fault
rules, which can match on the action: {"service": "userside", "params": {"action": "add_house"}}.

The address tree stores provinces, districts, cities, areas, streets and houses with ids and
parent links, and buildings: every house points to one, several houses may share one, and the
building carries the coordinates. Objects and buildings take their ids from one sequence, so an id
of the wrong kind never finds anything.

Actions (cat "address" unless noted; [x] optional):
  get_province, get_district, get_city, get_area, get_street, get_house
      a list; every parameter named like a link of the kind ("province_id", "district_id",
      "city_id", "area_id", "street_id"), "id", and for houses "building_id", must equal the
      object's value as text. Paged, as a real ERP answers: in id order, "offset" (>= 0) items
      are passed over, then at most "limit" are given; a "limit" absent, not above 0 or above
      "list_cap" gives "list_cap".
      get_house also takes "name": houses whose full name equals it ignoring case, or contains it
      with "is_like" = "1". "is_disable_hidden" is only recorded.
  add_province name                  -> {"Id"}
  add_district name, province_id
  add_city     name, province_id, [district_id]
  add_area     name, city_id
  add_street   name, city_id, [area_id]
      a directory object is never refused for its name: two adds make two objects
  add_house    city_id, number, [area_id], [street_id], [comment], [block], [building]
                                     -> {"Id", "building_id"}
      a house with the same number, block and building (ignoring case) under the same parent
      (street, else area, else city) is refused with the duplicate error text
  edit_building_coord  id (a building id), coord ("lat,lon", or three or more such pairs: a ring)
  cat "customer", get_customers_id  house_id, [limit], [offset]
                                     -> "data": customer ids of that id, paged as the lists

List items: directory objects {"id", "name", their links}; houses {"id", "building_id", "number",
"block", "building", "comment", "city_id", ["area_id"], ["street_id"], "parent_id" (the street,
else area, else city), "parent_ids" ([city, area, street] as present), "full_name" (province,
district, city, area, street, "д. N", ", корп. B", ", стр. S"), "coordinates" ([] none,
[lat, lon] a point, [[lat, lon], ...] a ring)}.

Settings (control "configure"; reset restores the defaults):
  key          the key demanded; null (default): any key passes. A wrong or missing key is
               answered {"Result": "ERROR", "error": "wrong api key"}
  shape        how lists are answered: "array" (default, "data": [item, ...]), "object"
               ("data": {id: item}; an empty list is still "data": []), or
               "top" (the items as top-level members keyed by id, next to "Result")
  shapes       {action: shape}: overrides "shape" for single actions
  id_type      "number" (default) or "text": how every id is written, "Id" of the adds included
  duplicate_error        the refusal text of a duplicate house (default "Такой дом уже есть")
  building_id_in_answer  true (default); false: add_house answers only "Id" and a new house is
                         its own building (building id = house id)
  street_needs_city      false (default); true: get_house with "street_id" but no "city_id"
                         answers empty "data", as some ERP configurations do
  list_cap     the most items one list answer gives (default 1000), whatever "limit" asks
  paging       true (default); false: "offset" is ignored, every list answers from its first
               item, as an ERP that does not page

Control (POST /_control/userside/<action>):
  configure  {setting: value, ...}
  add        {"kind": kind, "name": ..., links..., "id": optional explicit id, "extra": {member:
             value or null}} seeds one object, checked like the API's adds (a house's duplicate
             check excepted) -> {"id"} (houses also "building_id"). House fields: "number",
             "block", "building", "comment", "building_id" (share an existing building or take a
             chosen id for a new one), "coord" (text as edit_building_coord takes it),
             "coordinates" (any JSON value, sent as is), "customers" (count), "full_name".
             "extra" is merged into the object's list item last; a null value removes the member.
  customers  {"house_id": id, "count": n}   customers of any id, as get_customers_id asks
  latency    {"action": name or "*", "seconds": s}   every such call is answered s seconds late;
             0 removes it. Waited outside every lock, so parallel calls overlap.
  seed_region  {"file": plain region file, "settlements": 2, "streets": 4, "houses": 6,
             "coord_every": 3, "customers_every": 2}
             the tree of part of a region, as a push from it would build it: the settlements with
             the most houses, in each the streets with the most houses, in each its first houses
             (by GAR id), with their province, district and planning structure. Every
             coord_every-th house (the first included) carries the point the geocoder stand-ins
             give it (gazetteer.py), every customers_every-th (the second included) one customer
             -> {"cities": [{"id", "name", "city_object_id"}], "streets", "houses",
             "with_coord", "with_customers"}
  state      -> {"settings", "latency", "customers", "tree": {kind: [record, ...]}}
"""

import threading
from collections import Counter

import gazetteer
from common import ControlError, Service, json_response

KINDS = ("province", "district", "city", "area", "street", "house")

# The links of each kind, and which of them the API's add demands.
LINKS = {"province": (), "district": ("province_id",), "city": ("province_id", "district_id"),
         "area": ("city_id",), "street": ("city_id", "area_id"),
         "house": ("city_id", "area_id", "street_id")}
REQUIRED = {"province": (), "district": ("province_id",), "city": ("province_id",),
            "area": ("city_id",), "street": ("city_id",), "house": ("city_id",)}
LINK_KIND = {"province_id": "province", "district_id": "district", "city_id": "city",
             "area_id": "area", "street_id": "street"}
SHAPES = ("array", "object", "top")
HOUSE_TEXT = ("number", "block", "building", "comment")

DEFAULTS = {"key": None, "shape": "array", "shapes": {}, "id_type": "number",
            "duplicate_error": "Такой дом уже есть", "building_id_in_answer": True,
            "street_needs_city": False, "list_cap": 1000, "paging": True}


class Refusal(Exception):
    """An ERP refusal: answered {"Result": "ERROR", "error": text}."""


class _NoLock:
    """Handed to the server in place of the per-service lock. This service guards its state
    with its own lock, so that a configured latency is waited out while other calls go on."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _ok(**members):
    return dict({"Result": "OK"}, **members)


def _as_id(value):
    """An id from a query or control value; None when it is not one."""
    try:
        return int(str(value).strip())
    except (TypeError, ValueError):
        return None


def _text(value):
    return "" if value is None else str(value)


def _parse_coord(text):
    """The coordinates a "coord" text stands for, as get_house lists them."""
    try:
        numbers = [float(x) for x in text.split(",")]
    except ValueError:
        raise Refusal(f"bad coord {text!r}") from None
    if len(numbers) == 2:
        return numbers
    if len(numbers) >= 6 and len(numbers) % 2 == 0:
        return [numbers[i:i + 2] for i in range(0, len(numbers), 2)]
    raise Refusal(f"bad coord {text!r}")


class AddressTree:
    """The ERP's stored objects. Every method is called under the service's lock."""

    def __init__(self):
        self.objects = {}     # id -> record {"kind", "id", "name" | house fields, links, "extra"}
        self.buildings = {}   # id -> {"coord": text or None, "coordinates": JSON value}
        self.customers = {}   # id as text -> count
        self.next_id = 1

    def _new_id(self, wanted=None):
        if wanted is None:
            wanted = self.next_id
        elif wanted in self.objects or wanted in self.buildings:
            raise ControlError(f"id {wanted} is taken")
        self.next_id = max(self.next_id, wanted + 1)
        return wanted

    def of_kind(self, kind):
        return [o for _, o in sorted(self.objects.items()) if o["kind"] == kind]

    def get(self, kind, ident):
        obj = self.objects.get(_as_id(ident))
        return obj if obj is not None and obj["kind"] == kind else None

    def _links(self, kind, fields):
        """The object's links, each checked to name an object of the right kind that agrees
        with the new object's other links (a street of another city is refused)."""
        links = {}
        for name in LINKS[kind]:
            value = _text(fields.get(name)).strip()
            if not value:
                if name in REQUIRED[kind]:
                    raise Refusal(f"{name} is required")
                links[name] = None
                continue
            target = self.get(LINK_KIND[name], value)
            if target is None:
                raise Refusal(f"{name} {value} not found")
            links[name] = target["id"]
        for name, ident in links.items():
            if ident is None:
                continue
            target = self.objects[ident]
            for other, value in links.items():
                theirs = target.get(other)
                if value is not None and theirs is not None and theirs != value:
                    raise Refusal(f"{name} {ident} is not under {other} {value}")
        return links

    def add_directory(self, kind, fields, wanted_id=None):
        name = _text(fields.get("name")).strip()
        if not name:
            raise Refusal("name is required")
        links = self._links(kind, fields)
        ident = self._new_id(wanted_id)
        self.objects[ident] = dict({"kind": kind, "id": ident, "name": name, "extra": {}}, **links)
        return self.objects[ident]

    def parent_of(self, house):
        for name in ("street_id", "area_id", "city_id"):
            if house.get(name) is not None:
                return house[name]
        return None

    def duplicate(self, house):
        def same(other):
            return (self.parent_of(other) == self.parent_of(house)
                    and all(_text(other[f]).strip().lower() == _text(house[f]).strip().lower()
                            for f in ("number", "block", "building")))
        return any(same(o) for o in self.of_kind("house"))

    def add_house(self, fields, own_building=False, wanted_id=None, building_id=None,
                  check_duplicate=True):
        """own_building: the house is its own building (building id = house id)."""
        number = _text(fields.get("number")).strip()
        if not number:
            raise Refusal("number is required")
        house = dict({f: _text(fields.get(f)) for f in HOUSE_TEXT}, kind="house", extra={},
                     number=number, **self._links("house", fields))
        if check_duplicate and self.duplicate(house):
            return None
        house["id"] = self._new_id(wanted_id)
        if own_building:
            building_id = house["id"]
        elif building_id is None or building_id not in self.buildings:
            building_id = self._new_id(building_id)
        house["building_id"] = building_id
        self.buildings.setdefault(building_id, {"coord": None, "coordinates": []})
        self.objects[house["id"]] = house
        return house

    def set_coord(self, building_id, text):
        building = self.buildings.get(_as_id(building_id))
        if building is None:
            raise Refusal(f"building {building_id} not found")
        building["coordinates"] = _parse_coord(text)
        building["coord"] = text

    def full_name(self, house):
        if "full_name" in house:
            return house["full_name"]
        city = self.objects[house["city_id"]]
        chain = (city["province_id"], city["district_id"], city["id"], house["area_id"],
                 house["street_id"])
        parts = [self.objects[i]["name"] for i in chain if i is not None]
        label = f"д. {house['number']}"
        if house["block"]:
            label += f", корп. {house['block']}"
        if house["building"]:
            label += f", стр. {house['building']}"
        return ", ".join(parts + [label])


FILTERS = {kind: ("id",) + LINKS[kind] for kind in KINDS}
FILTERS["house"] += ("building_id",)


class UserSideService(Service):
    name = "userside"
    mount = "/userside/"

    def __init__(self):
        self.mu = threading.RLock()
        self.wake = threading.Event()
        super().__init__()
        self.lock = _NoLock()

    def reset(self):
        with self.mu:
            self.settings = dict(DEFAULTS, shapes={})
            self.latency = {}
            self.tree = AddressTree()
            old, self.wake = self.wake, threading.Event()
        old.set()  # a reset ends every latency still being waited out

    def routes(self):
        return [("GET", "/userside/api", self.api)]

    # ---- the API ----

    def api(self, req):
        action = req.param("action", "")
        with self.mu:
            delay = self.latency.get(action, self.latency.get("*", 0))
            wake = self.wake
        if delay > 0:
            wake.wait(delay)
        with self.mu:
            try:
                return json_response(self._answer(req))
            except Refusal as e:
                return json_response({"Result": "ERROR", "error": str(e)})

    def _answer(self, req):
        key = self.settings["key"]
        if key is not None and req.param("key") != key:
            raise Refusal("wrong api key")
        cat, action = req.param("cat", ""), req.param("action", "")
        params = {name: values[0] for name, values in req.query.items()}
        if (cat, action) == ("customer", "get_customers_id"):
            return self._customers(action, params)
        if (cat, action) == ("address", "edit_building_coord"):
            self.tree.set_coord(params.get("id", ""), params.get("coord", ""))
            return _ok()
        verb, _, kind = action.partition("_")
        if cat != "address" or verb not in ("get", "add") or kind not in KINDS:
            raise Refusal(f"unknown action {cat}/{action}")
        if verb == "get":
            return self._list(action, kind, params)
        if kind == "house":
            return self._add_house(params)
        return _ok(Id=self._id(self.tree.add_directory(kind, params)["id"]))

    def _id(self, ident):
        return str(ident) if self.settings["id_type"] == "text" else ident

    def _listing(self, action, pairs):
        """(id, item) pairs written in the list shape configured for the action."""
        shape = self.settings["shapes"].get(action, self.settings["shape"])
        if shape == "array":
            return _ok(data=[item for _, item in pairs])
        keyed = {str(ident): item for ident, item in pairs}
        if shape == "object":
            return _ok(data=keyed or [])
        return dict(_ok(), **keyed)

    def _list(self, action, kind, params):
        found = self.tree.of_kind(kind)
        for name in FILTERS[kind]:
            if name in params:
                found = [o for o in found if _text(o.get(name)) == params[name].strip()]
        if kind == "house":
            found = self._house_filters(found, params)
        found = self._page(found, params)
        return self._listing(action, [(o["id"], self._item(o)) for o in found])

    def _page(self, items, params):
        """The items one answer gives: from "offset" on (from the first when paging is off),
        at most "limit" of them and never more than list_cap."""
        cap = self.settings["list_cap"]
        limit = _as_id(params.get("limit"))
        if limit is None or limit <= 0 or limit > cap:
            limit = cap
        offset = _as_id(params.get("offset")) if self.settings["paging"] else None
        offset = max(offset or 0, 0)
        return items[offset:offset + limit]

    def _house_filters(self, houses, params):
        if self.settings["street_needs_city"] and "street_id" in params and "city_id" not in params:
            return []
        if "name" not in params:
            return houses
        want = params["name"].strip().lower()
        like = params.get("is_like") == "1"
        names = [(h, self.tree.full_name(h).lower()) for h in houses]
        return [h for h, name in names if (want in name if like else want == name)]

    def _item(self, obj):
        if obj["kind"] == "house":
            item = self._house_item(obj)
        else:
            item = {"id": self._id(obj["id"]), "name": obj["name"]}
            item.update({n: self._id(obj[n]) for n in LINKS[obj["kind"]] if obj[n] is not None})
        for member, value in obj["extra"].items():
            if value is None:
                item.pop(member, None)
            else:
                item[member] = value
        return item

    def _house_item(self, house):
        parents = [house[n] for n in ("city_id", "area_id", "street_id") if house[n] is not None]
        item = {"id": self._id(house["id"]), "building_id": self._id(house["building_id"])}
        item.update({f: house[f] for f in HOUSE_TEXT})
        item.update({n: self._id(house[n]) for n in LINKS["house"] if house[n] is not None})
        item.update(parent_id=self._id(parents[-1]), parent_ids=[self._id(p) for p in parents],
                    full_name=self.tree.full_name(house),
                    coordinates=self.tree.buildings[house["building_id"]]["coordinates"])
        return item

    def _add_house(self, params):
        own = not self.settings["building_id_in_answer"]
        house = self.tree.add_house(params, own_building=own)
        if house is None:
            raise Refusal(self.settings["duplicate_error"])
        if own:
            return _ok(Id=self._id(house["id"]))
        return _ok(Id=self._id(house["id"]), building_id=self._id(house["building_id"]))

    def _customers(self, action, params):
        count = self.tree.customers.get(params.get("house_id", "").strip(), 0)
        ids = self._page([900001 + n for n in range(count)], params)
        return self._listing(action, [(i, self._id(i)) for i in ids])

    # ---- control ----

    def control(self, action, payload):
        with self.mu:
            if action == "configure":
                return self._configure(payload)
            if action == "add":
                return self._seed(dict(payload))
            if action == "customers":
                self.tree.customers[str(payload["house_id"]).strip()] = int(payload["count"])
                return {"ok": True}
            if action == "latency":
                return self._set_latency(payload)
            if action == "state":
                return self._state()
            if action == "seed_region":
                return self._seed_region(payload)
        return super().control(action, payload)

    def _configure(self, payload):
        unknown = set(payload) - set(DEFAULTS)
        if unknown:
            raise ControlError(f"unknown settings: {sorted(unknown)}")
        shapes = dict(payload.get("shapes") or {}) if "shapes" in payload else \
            self.settings["shapes"]
        if payload.get("shape", "array") not in SHAPES or set(shapes.values()) - set(SHAPES):
            raise ControlError(f"a shape is one of {SHAPES}")
        if payload.get("id_type", "number") not in ("number", "text"):
            raise ControlError('id_type is "number" or "text"')
        cap = payload.get("list_cap", 1)
        if not isinstance(cap, int) or isinstance(cap, bool) or cap < 1:
            raise ControlError("list_cap is a whole number above 0")
        if not isinstance(payload.get("paging", True), bool):
            raise ControlError("paging is true or false")
        self.settings.update(payload)
        self.settings["shapes"] = shapes
        return {"ok": True}

    def _set_latency(self, payload):
        action = payload.get("action") or "*"
        seconds = float(payload["seconds"])
        if seconds > 0:
            self.latency[action] = seconds
        else:
            self.latency.pop(action, None)
        return {"ok": True}

    def _seed(self, payload):
        kind = payload.pop("kind", None)
        if kind not in KINDS:
            raise ControlError(f"kind must be one of {KINDS}")
        extra = payload.get("extra") or {}
        if not isinstance(extra, dict):
            raise ControlError("extra must be an object")
        wanted = payload.get("id")
        if wanted is not None and _as_id(wanted) is None:
            raise ControlError(f"an id is an integer, got {wanted!r}")
        try:
            if kind == "house":
                obj = self._seed_house(payload, _as_id(wanted))
            else:
                obj = self.tree.add_directory(kind, payload, _as_id(wanted))
        except Refusal as e:
            raise ControlError(str(e)) from None
        obj["extra"] = dict(extra)
        if kind == "house":
            return {"id": obj["id"], "building_id": obj["building_id"]}
        return {"id": obj["id"]}

    def _seed_house(self, payload, wanted):
        if "coord" in payload:
            _parse_coord(payload["coord"])  # refuse a bad text before anything is stored
        building_id = payload.get("building_id")
        if building_id is not None and _as_id(building_id) is None:
            raise ControlError(f"a building id is an integer, got {building_id!r}")
        house = self.tree.add_house(payload, wanted_id=wanted, building_id=_as_id(building_id),
                                    check_duplicate=False)
        if "full_name" in payload:
            house["full_name"] = payload["full_name"]
        if "coord" in payload:
            self.tree.set_coord(house["building_id"], payload["coord"])
        if "coordinates" in payload:
            self.tree.buildings[house["building_id"]]["coordinates"] = payload["coordinates"]
        if "customers" in payload:
            self.tree.customers[str(house["id"])] = int(payload["customers"])
        return house

    def _seed_region(self, payload):
        houses = region_sample(gazetteer.region_houses(payload["file"]),
                               int(payload.get("settlements", 2)), int(payload.get("streets", 4)),
                               int(payload.get("houses", 6)))
        coord_every = int(payload.get("coord_every", 3))
        customers_every = int(payload.get("customers_every", 2))
        ids, cities, streets = {}, {}, set()

        def directory(kind, name, **links):
            name = (name or "").strip()
            if not name:
                return None
            ident = (kind, name, tuple(sorted(links.items())))
            if ident not in ids:
                ids[ident] = self.tree.add_directory(kind, dict(links, name=name))["id"]
            return ids[ident]

        summary = {"houses": 0, "with_coord": 0, "with_customers": 0}
        for n, h in enumerate(houses):
            province = directory("province", h["province"])
            district = directory("district", h["district"], province_id=province)
            city = directory("city", h["city"], province_id=province, district_id=district)
            street_name = (h["street"] or "").strip()
            area_name = (h["area"] or "").strip()
            area = None if area_name.lower() == street_name.lower() else \
                directory("area", area_name, city_id=city)
            street = directory("street", street_name, city_id=city, area_id=area)
            cities[city] = {"id": city, "name": h["city"].strip(),
                            "city_object_id": h["city_object_id"]}
            streets.add(street)
            house = self.tree.add_house({"city_id": city, "area_id": area, "street_id": street,
                                         "number": erp_house_number(h["house"]),
                                         "block": h["block"], "building": h["building"]})
            if house is None:
                continue
            summary["houses"] += 1
            if coord_every > 0 and n % coord_every == 0:
                self.tree.set_coord(house["building_id"], "%s,%s" % gazetteer.point_of(h))
                summary["with_coord"] += 1
            if customers_every > 0 and n % customers_every == 1:
                self.tree.customers[str(house["id"])] = 1
                summary["with_customers"] += 1
        return dict(summary, cities=list(cities.values()), streets=len(streets - {None}))

    def _record(self, obj):
        record = {"id": obj["id"]}
        if obj["kind"] != "house":
            record["name"] = obj["name"]
            record.update({n: obj[n] for n in LINKS[obj["kind"]]})
            return record
        building = self.tree.buildings[obj["building_id"]]
        record["building_id"] = obj["building_id"]
        record.update({f: obj[f] for f in HOUSE_TEXT})
        record.update({n: obj[n] for n in LINKS["house"]})
        record.update(full_name=self.tree.full_name(obj), coord=building["coord"],
                      coordinates=building["coordinates"],
                      customers=self.tree.customers.get(str(obj["id"]), 0))
        return record

    def _state(self):
        return {"settings": self.settings, "latency": self.latency,
                "customers": self.tree.customers,
                "tree": {kind: [self._record(o) for o in self.tree.of_kind(kind)]
                         for kind in KINDS}}


def erp_house_number(number):
    """A GAR house number as vemora writes it into the ERP: without "двлд.", "влд." and "д."."""
    number = (number or "").strip()
    for word in ("двлд.", "влд.", "д."):
        number = number.replace(word, "")
    return number.strip()


def region_sample(houses, settlements, streets, per_street):
    """Of region_houses(): the settlements with the most houses, in each the streets with the
    most houses (named streets before planning structures), in each the first houses."""
    by_city = Counter(h["city_object_id"] for h in houses)
    chosen = [c for c, _ in sorted(by_city.items(), key=lambda e: (-e[1], e[0]))[:settlements]]
    sample = []
    for city in chosen:
        in_city = [h for h in houses if h["city_object_id"] == city]
        by_street = Counter(h["street_object_id"] for h in in_city)
        named = {h["street_object_id"] for h in in_city if (h["street"] or "").strip()}
        top = [s for s, _ in sorted(by_street.items(),
                                    key=lambda e: (e[0] not in named, -e[1], e[0]))[:streets]]
        for street in top:
            sample += [h for h in in_city if h["street_object_id"] == street][:per_street]
    return sample
