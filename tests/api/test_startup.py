"""Start-up without and with a region file."""


def test_settings_answer_with_plain_region(vemora):
    r = vemora.api.get("/api/settings")
    assert r.status == 200
    body = r.json()
    assert body["database_ready"] is True
    assert body["active_region_code"] == "77"
    assert list(body) == ["active_region_code", "database_ready", "env"]
