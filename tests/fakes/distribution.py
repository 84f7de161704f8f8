"""Stand-in of the region distribution service, as vemora's client sees it.

Routes (vemora's DISTRIBUTION_URL is http://127.0.0.1:PORT/dist):
  GET /dist/api/distribution/regions          the catalogue of the access key
  GET /dist/api/distribution/files/<code>     one region file; <code> is one percent-encoded path
                                              segment (a raw "/" in it is 404, "%2F" decodes)

Every request needs the header "X-API-Key" naming a key that has a catalogue; otherwise 401 with
the short text body "invalid api key". A file request for a code that is not in the key's
catalogue gets 404 "region not found"; a code in the catalogue without a file gets 404
"file not found". Files are shared by all keys (by code).

A file answer is 200, Content-Type application/octet-stream, with Content-Length and, as scripted,
"X-SHA256" and "X-Encrypted". Bodies from disk are streamed in 64 KiB chunks.
Cut-off and stalled transfers and other statuses are generic faults (faults.py), e.g.
{"service": "distribution", "path": "/dist/api/distribution/files/", "kind": "truncate"}.

Control (POST /_control/distribution/<action>):
  catalogue  {"key": text, "entries": [entry, ...]}   entries are sent as given (any JSON), or
             {"key": text, "body_text": "..."}         a raw catalogue body (e.g. broken JSON)
  file       {"code": text, one of "data_b64" | "text" | "path", "sha256": true (default: the
              real hash) | false/null (no header) | text (sent as is: a wrong or upper-case hash),
              "encrypted": null (default: no header) | true ("1") | false ("0") | text (as is),
              "headers": {name: value},
              and a broken framing when asked:
              "declared_length": N      Content-Length says N, whatever the file's size (a body
                                        shorter than that leaves the client waiting for the rest)
              "excess": N | "endless"   the body is sent chunked and goes on N zero bytes past
                                        the file, or never ends; Content-Length still names the
                                        file's size (or "declared_length"), so a client that
                                        bounds neither reads on}
  generate   {"key": text, "code": text, "dir": directory, "houses": 300, "seed": 1,
              "encrypted": false, "region_key": text, "binary": path of vemora, "name": text,
              "updated_at": text}
             a region file made now with tools/gen_region.py (encrypted with the binary's
             --encrypt-db mode and "region_key" when "encrypted"), written into "dir" (the
             caller's, which it removes), served for "code" with X-SHA256 and X-Encrypted, and
             listed in the key's catalogue in place of an entry of the same code
             -> {"path", "plain_path", "size", "sha256"}
  state      -> {"keys": [...], "files": {code: {"size", "sha256_header", ...}}}
"""

import base64
import hashlib
import itertools
import os
import sys
from urllib.parse import unquote_to_bytes

from common import (ControlError, FileBody, Response, Service, json_bytes, text_response)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import gen_region  # noqa: E402

REGIONS = "/dist/api/distribution/regions"
FILES = "/dist/api/distribution/files/"


def _sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


class _MisframedBody(FileBody):
    """A file's content behind a Content-Length of `declared` bytes, sent as it is or, with
    `excess`, chunked and followed by that many zero bytes ("endless": without end). The
    server sends whatever chunks() yields, so the chunk framing is written here."""

    def __init__(self, content, declared, excess):
        self.content = content  # bytes, or a FileBody to stream
        self.size = declared
        self.excess = excess

    def _file_chunks(self):
        if isinstance(self.content, FileBody):
            yield from self.content.chunks()
        elif self.content:
            yield self.content

    def chunks(self):
        if self.excess is None:
            yield from self._file_chunks()
            return
        for piece in self._file_chunks():
            yield b"%x\r\n%s\r\n" % (len(piece), piece)
        filler = bytes(self.CHUNK)
        if self.excess == "endless":
            sizes = itertools.repeat(self.CHUNK)
        else:
            sizes = [self.CHUNK] * (self.excess // self.CHUNK) + [self.excess % self.CHUNK]
        for n in sizes:
            if n:
                yield b"%x\r\n%s\r\n" % (n, filler[:n])
        yield b"0\r\n\r\n"


def _framing(payload):
    """The framing faults of a "file" payload, checked."""
    declared, excess = payload.get("declared_length"), payload.get("excess")
    if declared is not None and (not isinstance(declared, int) or declared < 0):
        raise ControlError("declared_length must be a byte count")
    if excess is not None and excess != "endless" and (not isinstance(excess, int) or excess < 0):
        raise ControlError('excess must be a byte count or "endless"')
    return declared, excess


def _unquote_segment(segment):
    """Percent-decode one path segment to text. http.server hands the path over as latin-1 text
    of the raw bytes, so raw UTF-8 bytes survive too."""
    return unquote_to_bytes(segment.encode("latin-1", "replace")).decode("utf-8", "replace")


class DistributionService(Service):
    name = "distribution"
    mount = "/dist/"

    def reset(self):
        self.catalogues = {}  # key -> list of entries, or {"body_text": ...}
        self.files = {}  # code -> {"data" | "path", "sha256", "encrypted", "headers"}

    def routes(self):
        return [("GET", REGIONS, self.regions), ("GET", FILES + "*", self.file)]

    def control(self, action, payload):
        if action == "catalogue":
            key = payload["key"]
            if "body_text" in payload:
                self.catalogues[key] = {"body_text": payload["body_text"]}
            else:
                entries = payload.get("entries", [])
                self.catalogues[key] = entries
            return {"ok": True}
        if action == "file":
            return self._set_file(payload)
        if action == "generate":
            return self._generate(payload)
        if action == "state":
            return {"keys": sorted(self.catalogues),
                    "files": {code: {k: v for k, v in f.items() if k != "data"}
                              | {"size": f["size"]} for code, f in self.files.items()}}
        return super().control(action, payload)

    def _set_file(self, payload):
        code = payload["code"]
        sources = [k for k in ("data_b64", "text", "path") if k in payload]
        if len(sources) != 1:
            raise ControlError("a file needs exactly one of data_b64, text, path")
        declared, excess = _framing(payload)
        f = {"headers": dict(payload.get("headers") or {}), "declared_length": declared,
             "excess": excess}
        if "path" in payload:
            path = payload["path"]
            if not os.path.isfile(path):
                raise ControlError(f"no such file: {path}")
            f["path"] = path
            f["size"] = os.path.getsize(path)
        else:
            data = (base64.b64decode(payload["data_b64"]) if "data_b64" in payload
                    else payload["text"].encode("utf-8"))
            f["data"] = data
            f["size"] = len(data)
        sha = payload.get("sha256", True)
        if sha is True:
            sha = _sha256_file(f["path"]) if "path" in f else hashlib.sha256(f["data"]).hexdigest()
        f["sha256_header"] = sha if isinstance(sha, str) else None
        enc = payload.get("encrypted")
        f["encrypted_header"] = ("1" if enc else "0") if isinstance(enc, bool) else enc
        self.files[code] = f
        return {"ok": True, "size": f["size"], "sha256": f["sha256_header"]}

    def _generate(self, payload):
        code, key, folder = payload["code"], payload["key"], payload["dir"]
        encrypted = bool(payload.get("encrypted"))
        if not os.path.isdir(folder):
            raise ControlError(f"no such directory: {folder}")
        plain = os.path.join(folder, f"gar_{code}.sqlite")
        try:
            gen_region.generate(plain, region=code, houses=int(payload.get("houses", 300)),
                                seed=int(payload.get("seed", 1)), indexes=True, force=True)
            path = (gen_region.encrypt(plain, payload["binary"], payload["region_key"],
                                       force=True) if encrypted else plain)
        except (gen_region.GenError, FileExistsError) as e:
            raise ControlError(str(e)) from None
        served = self._set_file({"code": code, "path": path, "encrypted": encrypted})
        entry = {"region_code": code,
                 "region_name": payload.get("name") or gen_region.province_name(code),
                 "encrypted": encrypted, "size_bytes": served["size"],
                 "updated_at": payload.get("updated_at", "2025-01-01T00:00:00Z"),
                 "sha256": served["sha256"], "download_url": f"/api/distribution/files/{code}"}
        entries = self.catalogues.get(key)
        entries = [e for e in entries if not isinstance(e, dict) or e.get("region_code") != code] \
            if isinstance(entries, list) else []
        self.catalogues[key] = entries + [entry]
        return {"path": path, "plain_path": plain, "size": served["size"],
                "sha256": served["sha256"]}

    def _catalogue(self, req):
        key = req.header("X-API-Key")
        if key is None or key not in self.catalogues:
            return None, text_response("invalid api key\n", 401)
        return self.catalogues[key], None

    def regions(self, req):
        catalogue, denied = self._catalogue(req)
        if denied:
            return denied
        if isinstance(catalogue, dict):
            return Response(200, catalogue["body_text"], "application/json")
        return Response(200, json_bytes(catalogue), "application/json")

    def file(self, req):
        catalogue, denied = self._catalogue(req)
        if denied:
            return denied
        if "/" in req.rest or not req.rest:
            return text_response("not found\n", 404)
        code = _unquote_segment(req.rest)
        codes = ({e.get("region_code") for e in catalogue if isinstance(e, dict)}
                 if isinstance(catalogue, list) else set())
        if code not in codes:
            return text_response("region not found\n", 404)
        f = self.files.get(code)
        if f is None:
            return text_response("file not found\n", 404)
        headers = []
        if f["sha256_header"] is not None:
            headers.append(("X-SHA256", f["sha256_header"]))
        if f["encrypted_header"] is not None:
            headers.append(("X-Encrypted", f["encrypted_header"]))
        headers.extend(f["headers"].items())
        body = FileBody(f["path"]) if "path" in f else f["data"]
        if f["declared_length"] is not None or f["excess"] is not None:
            declared = f["size"] if f["declared_length"] is None else f["declared_length"]
            body = _MisframedBody(body, declared, f["excess"])
            if f["excess"] is not None:
                headers.append(("Transfer-Encoding", "chunked"))
        return Response(200, body, "application/octet-stream", headers)
