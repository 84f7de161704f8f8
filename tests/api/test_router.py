"""Router rules of the running server: redirects, 404, the CORS layer with its origin and
Host checks, body size limit and the request log."""

import http.client
import re
import socket
import time

import json

import pytest

from shell_helpers import started_count

EVIL = "http://evil.example"


def assert_no_restart(inst, dotenv_before):
    time.sleep(0.7)  # a restart would have taken the server down 400 ms after a save
    assert inst.proc.poll() is None
    assert started_count(inst) == 1
    assert (inst.workdir / ".env").read_text() == dotenv_before


@pytest.mark.parametrize("method, target, status, location", [
    ("GET", "/api/settings/", 301, "/api/settings"),
    ("GET", "/api/settings/?a=1&b=%20", 301, "/api/settings?a=1&b=%20"),
    ("POST", "/api/settings/", 307, "/api/settings"),
    ("POST", "/api/database/activate/", 307, "/api/database/activate"),
])
def test_trailing_slash_redirects_without_running_the_handler(make_vemora, method, target, status, location):
    inst = make_vemora()
    before = (inst.workdir / ".env").read_text()
    r = inst.api.request(method, target, body="{}" if method == "POST" else None)
    assert r.status == status
    assert r.header("Location") == location
    if method == "POST":
        assert_no_restart(inst, before)


@pytest.mark.parametrize("method, target", [
    ("GET", "/api/nothing"), ("POST", "/api/get_region"), ("DELETE", "/api/settings"), ("PUT", "/"),
    ("GET", "/api/database/activate"),
])
def test_unknown_method_and_path_answer_404(vemora, method, target):
    r = vemora.api.request(method, target)
    assert (r.status, r.body) == (404, b"404 page not found")
    assert r.header("Content-Type").startswith("text/plain")


@pytest.mark.parametrize("target, host, status", [
    ("/api/nothing", "127.0.0.1", 404),
    ("/", "127.0.0.1", 404),
    ("/api/settings/", "127.0.0.1", 404),
    ("/api/settings", "evil.example", 403),
])
def test_head_answers_carry_no_body(vemora, target, host, status):
    """The next answer on the connection follows the head at once."""
    with socket.create_connection(("127.0.0.1", vemora.port), timeout=10) as s:
        s.sendall(f"HEAD {target} HTTP/1.1\r\nHost: {host}\r\n\r\n"
                  "GET /api/get_region HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        wire = b""
        while chunk := s.recv(65536):
            wire += chunk
    head, rest = wire.split(b"\r\n\r\n", 1)
    assert head.startswith(f"HTTP/1.1 {status} ".encode()), wire
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n"), wire


@pytest.mark.parametrize("target", ["/api/settings", "/no/such/path", "/api/database/activate"])
def test_options_answers_204_on_any_path(vemora, target):
    origin = f"http://127.0.0.1:{vemora.port}"
    r = vemora.api.request("OPTIONS", target, headers={"Origin": origin,
                                                       "Access-Control-Request-Method": "POST"})
    assert r.status == 204
    assert r.body == b""
    assert r.header("Access-Control-Allow-Origin") == origin
    assert r.header("Access-Control-Allow-Headers") == "Content-Type, X-API-Key"
    assert r.header("Access-Control-Allow-Methods") == "GET, POST, OPTIONS"


@pytest.mark.parametrize("origin, allowed", [
    ("http://127.0.0.1:{port}", True),
    ("http://localhost:{port}", True),
    ("http://[::1]:{port}", True),
    ("http://127.0.0.1:{other}", False),
    ("https://127.0.0.1:{port}", False),
    (EVIL, False),
    ("null", False),
])
def test_cors_headers_only_for_allowed_origins(vemora, origin, allowed):
    origin = origin.format(port=vemora.port, other=vemora.port + 1)
    for method in ("GET", "OPTIONS"):
        r = vemora.api.request(method, "/api/settings", headers={"Origin": origin})
        assert r.status in (200, 204)
        assert r.header("Access-Control-Allow-Origin") == (origin if allowed else None), method


def test_cors_allowed_origins_setting_adds_origins(make_vemora, region_cache):
    inst = make_vemora(regions=[region_cache()],
                       env={"CORS_ALLOWED_ORIGINS": " http://office.example , http://other.example:81"})
    for origin in ("http://office.example", "http://other.example:81"):
        assert inst.api.get("/api/settings", headers={"Origin": origin}).header("Access-Control-Allow-Origin") == origin
    assert inst.api.get("/api/settings", headers={"Origin": EVIL}).header("Access-Control-Allow-Origin") is None
    r = inst.api.post("/api/database/activate", {"region_code": "77"}, headers={"Origin": "http://office.example"})
    assert r.status == 200, r


def test_open_cors_setting_allows_every_origin(make_vemora):
    inst = make_vemora(env={"CORS_ALLOWED_ORIGINS": "*"})
    r = inst.api.post("/api/database/activate", {}, headers={"Origin": EVIL})
    assert r.status == 400  # the handler ran
    assert r.header("Access-Control-Allow-Origin") == "*"


@pytest.mark.parametrize("target, body", [
    ("/api/settings", {"env": {"erp_url": "http://attacker.example"}}),
    ("/api/database/activate", {"region_code": "77"}),
])
def test_state_changing_request_from_a_foreign_origin_is_refused(make_vemora, region_cache, target, body):
    inst = make_vemora(regions=[region_cache(), region_cache(code="40")])
    before = (inst.workdir / ".env").read_text()
    opened = inst.api.get("/api/settings").json()["active_region_code"]
    r = inst.api.post(target, body, headers={"Origin": EVIL})
    assert r.status == 403
    assert r.body == b'{"error":"origin not allowed"}\n'
    assert r.header("Content-Type") == "application/json; charset=utf-8"
    assert inst.api.get("/api/settings").json()["active_region_code"] == opened == "40"
    assert_no_restart(inst, before)


ALL = ":{port}"
LOOPBACK = "127.0.0.1:{port}"


@pytest.mark.parametrize("addr, allowed_hosts, host, status", [
    (LOOPBACK, None, "evil.example:{port}", 403),
    (LOOPBACK, None, "{hostname}:{port}", 200),
    (ALL, None, "evil.example:{port}", 403),
    (ALL, None, "127.0.0.1.evil.example", 403),
    (ALL, None, "office-pc:{port}", 403),
    (ALL, None, "localhost:{port}", 200),
    (ALL, None, "[::1]:{port}", 200),
    (ALL, None, "192.0.2.7:{port}", 200),
    (ALL, None, "{hostname}:{port}", 200),
    (ALL, " Office-PC , files.example", "office-pc:{port}", 200),
    (ALL, " Office-PC , files.example", "files.example", 200),
    (ALL, " Office-PC , files.example", "evil.example", 403),
    (ALL, "*", "evil.example:{port}", 200),
])
def test_host_check_in_every_listen_mode(make_vemora, addr, allowed_hosts, host, status):
    inst = make_vemora(start=False, env={"ALLOWED_HOSTS": allowed_hosts} if allowed_hosts else None)
    inst.env["ADDR"] = addr.format(port=inst.port)
    inst.start()
    host = host.format(port=inst.port, hostname=socket.gethostname())
    r = inst.api.get("/api/settings", headers={"Host": host})
    assert r.status == status, host
    if status == 403:
        assert r.json() == {"error": "host not allowed"}


def test_oversized_body_answers_400_and_the_server_goes_on(make_vemora):
    inst = make_vemora()
    before = (inst.workdir / ".env").read_text()
    body = b'{"env":{"erp_key":"' + b"x" * (9 << 20) + b'"}}'
    r = inst.api.post("/api/settings", body)
    assert r.status == 400
    assert r.json() == {"error": "request body too large"}
    assert (r.header("X-Content-Type-Options"), r.header("Referrer-Policy")) == ("nosniff", "no-referrer")
    assert inst.api.get("/api/settings").status == 200
    assert_no_restart(inst, before)


def test_a_request_the_server_cannot_read_gets_the_headers_of_every_answer(vemora):
    with socket.create_connection(("127.0.0.1", vemora.port), timeout=10) as s:
        s.sendall(b"GET /api/get_region HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n")
        wire = b""
        while chunk := s.recv(65536):
            wire += chunk
    head, body = wire.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 400 "), wire
    assert b"\r\nX-Content-Type-Options: nosniff\r\n" in head and b"\r\nReferrer-Policy: no-referrer\r\n" in head
    assert json.loads(body) == {"error": "malformed request"}


@pytest.mark.parametrize("target, error", [
    ("/api/settings", "invalid json"),
    ("/api/database/activate", "invalid json"),
    ("/api/distribution/download", "invalid json"),
    ("/api/admin/erp_cities", "invalid json"),
    ("/api/push_one_to_erp", "No JSON data"),
])
def test_deeply_nested_body_is_refused(vemora, target, error):
    depth = 200_000
    r = vemora.api.post(target, '{"region_code":' + "[" * depth + "]" * depth + "}")
    assert (r.status, r.json()) == (400, {"error": error})


def test_one_request_log_line_per_request_on_standard_output(vemora):
    vemora.api.get("/api/settings", params={"x": "1"})
    vemora.api.get("/api/nothing")
    vemora.api.request("OPTIONS", "/anything")
    vemora.api.get("/api/settings/")
    lines = vemora.requests_log().splitlines()
    assert len(lines) == 4, lines
    for line, status, method, target in zip(lines, (200, 404, 204, 301), ("GET", "GET", "OPTIONS", "GET"),
                                            ("/api/settings?x=1", "/api/nothing", "/anything", "/api/settings/")):
        # the Common Log Format, the time taken appended
        pattern = (r'127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                   rf'"{method} {re.escape(target)} HTTP/1\.1" {status} (\d+|-) \d+\.\d{{3}}ms')
        assert re.fullmatch(pattern, line), line
    assert "/api/nothing" not in vemora.log()


def test_keep_alive_connection_serves_several_requests(vemora):
    conn = http.client.HTTPConnection("127.0.0.1", vemora.port, timeout=5)
    try:
        for _ in range(3):
            conn.request("GET", "/api/settings")
            resp = conn.getresponse()
            assert resp.status == 200
            resp.read()
    finally:
        conn.close()


def test_index_page_is_served_at_the_root(vemora):
    r = vemora.api.get("/")
    assert r.status == 200
    assert r.header("Content-Type") == "text/html; charset=utf-8"
    assert b"<html" in r.body.lower()
