"""The browser window path, with a fake browser: a shell script that records how it was
started and then either ends by itself (the window was closed) or waits until killed."""

import os
import socket
import time
from pathlib import Path

import pytest

from shell_helpers import kill_group, log_messages, session_pids, wait_for, wait_restarted  # noqa: F401

FLAGS = ["--no-first-run", "--no-default-browser-check", "--disable-sync", "--disable-extensions",
         "--disable-infobars"]
# The stand-in's own output (a failing stat when vemora has already removed the profile
# directory, say) goes to a file of its own, never into vemora's log.
SCRIPT = """#!/bin/sh
exec >>"{output}" 2>&1
calls="{calls}"
{{
  echo "pid $$"
  for a in "$@"; do
    echo "arg $a"
    case "$a" in --user-data-dir=*) echo "profile mode $(stat -c %a "${{a#--user-data-dir=}}")";; esac
  done
}} > "$calls/$$.tmp"
mv "$calls/$$.tmp" "$calls/$$"
{tail}
"""
RUNS_UNTIL_KILLED = "exec sleep 600"
# Closes when the test says so; the signal is used up, so a replacement's window stays open.
CLOSES_ON_SIGNAL = 'while [ ! -e "$calls/close" ]; do sleep 0.01; done; rm -f "$calls/close"'


class FakeBrowser:
    def __init__(self, root, tail, executable=True):
        self.calls = root / "calls"
        self.calls.mkdir()
        self.path = root / "browser.sh"
        self.output = root / "browser.out"
        self.path.write_text(SCRIPT.format(calls=self.calls, output=self.output, tail=tail))
        self.path.chmod(0o755 if executable else 0o644)

    def starts(self):
        """One record per start, in start order: {"pid": int, "args": [...], "profile_mode": str}."""
        records = []
        for f in sorted(self.calls.iterdir(), key=lambda p: p.stat().st_mtime_ns):
            if f.suffix == ".tmp":
                continue
            rec = {"args": []}
            for line in f.read_text().splitlines():
                kind, _, value = line.partition(" ")
                if kind == "pid":
                    rec["pid"] = int(value)
                elif kind == "arg":
                    rec["args"].append(value)
                else:
                    rec["profile_mode"] = value.split()[-1]
            records.append(rec)
        return records


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


@pytest.fixture
def windowed(make_vemora, tmp_path, kill_group):
    """An instance whose window is a fake browser; TMPDIR is its own so that the profile
    directories can be watched."""
    def make(tail, executable=True, start=True, **kw):
        browser = FakeBrowser(tmp_path, tail, executable)
        tmpdir = tmp_path / "tmpdir"
        tmpdir.mkdir()
        inst = make_vemora(env={"VEMORA_BROWSER": str(browser.path), "TMPDIR": str(tmpdir)}, start=False, **kw)
        inst.browser, inst.tmpdir = browser, tmpdir
        kill_group(inst)
        if start:
            inst.start()
        return inst
    return make


def test_closing_the_window_shuts_down_and_exits_0(windowed):
    inst = windowed(CLOSES_ON_SIGNAL)
    assert inst.api.get("/api/settings").status == 200  # served while the window is open
    (inst.browser.calls / "close").touch()
    assert inst.wait_exit(timeout=15) == 0
    (start,) = inst.browser.starts()
    profile = start["args"][1].removeprefix("--user-data-dir=")
    assert start["args"] == [f"--app=http://127.0.0.1:{inst.port}", f"--user-data-dir={profile}", *FLAGS]
    assert Path(profile).parent == inst.tmpdir and Path(profile).name.startswith("vemora-gui-")
    assert start["profile_mode"] == "700"
    assert list(inst.tmpdir.iterdir()) == [], "profile directory left behind"
    assert "GUI закрыт, останавливаем сервер..." in log_messages(inst)
    assert not session_pids(inst)


def test_address_in_use_terminates_the_browser_and_exits_1(windowed):
    inst = windowed(RUNS_UNTIL_KILLED, start=False)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", inst.port))
        taken.listen()
        inst.start(wait=False)
        assert inst.wait_exit(timeout=15) == 1
    lines = log_messages(inst)
    assert lines[-1] == f"http: listen tcp 127.0.0.1:{inst.port}: bind: address already in use", lines
    # The browser was started (no line says otherwise) and is gone with the program.
    assert not [m for m in lines if "браузер" in m.lower()], lines
    assert wait_for(lambda: not session_pids(inst), 5), "the browser still runs"
    assert list(inst.tmpdir.iterdir()) == []


def test_restart_terminates_the_browser_and_the_replacement_opens_a_new_window(windowed):
    inst = windowed(RUNS_UNTIL_KILLED)
    assert wait_for(lambda: len(inst.browser.starts()) == 1)
    (first,) = inst.browser.starts()
    first_profile = Path(first["args"][1].removeprefix("--user-data-dir="))
    assert inst.api.post("/api/settings", {}).status == 200
    status, _ = wait_restarted(inst)
    assert status == 0
    assert not alive(first["pid"])
    assert not first_profile.exists()
    assert wait_for(lambda: len(inst.browser.starts()) == 2), inst.log()
    second = inst.browser.starts()[1]
    assert second["args"][0] == first["args"][0]
    assert alive(second["pid"])


def test_browser_that_cannot_start_leaves_the_server_running(windowed):
    inst = windowed(RUNS_UNTIL_KILLED, executable=False)
    # The server answers before the browser is even tried: wait for the line, not the answer.
    failed = wait_for(lambda: [m for m in log_messages(inst) if m.startswith("Не удалось запустить браузер: ")])
    assert len(failed) == 1 and failed[0].endswith(" (сервер работает в фоне)"), log_messages(inst)
    assert inst.api.get("/api/settings").status == 200
    time.sleep(0.3)
    assert inst.proc.poll() is None
    # The profile directory made for it is removed when the process ends (here by a restart).
    (profile,) = list(inst.tmpdir.iterdir())
    assert inst.api.post("/api/settings", {}).status == 200
    assert wait_restarted(inst)[0] == 0
    assert not profile.exists()
    assert inst.browser.starts() == []


@pytest.mark.parametrize("tail, failure", [
    ("exit 3", "exit status 3"),
    ("kill -TERM $$", "signal 15 (Terminated)"),
])
def test_browser_failing_at_once_showed_no_window_and_the_server_stays(windowed, tail, failure):
    inst = windowed(tail)
    assert wait_for(lambda: len(inst.browser.starts()) == 1)
    expected = [f"Не удалось запустить браузер: {failure} (сервер работает в фоне)",
                f"Откройте в браузере: http://127.0.0.1:{inst.port}"]
    assert wait_for(lambda: log_messages(inst)[-2:] == expected), log_messages(inst)
    assert inst.api.get("/api/settings").status == 200
    assert inst.proc.poll() is None
    assert "GUI закрыт, останавливаем сервер..." not in log_messages(inst)


@pytest.mark.parametrize("tail", [
    "exit 0",              # a clean end is a closed window, however soon
    "sleep 11; exit 1",    # a failure after the first 10 seconds: the window was there
])
def test_browser_that_ends_cleanly_or_late_is_a_closed_window(windowed, tail):
    # A browser that ends at once may end vemora before it is seen listening.
    inst = windowed(tail, start=False)
    inst.start(wait=False)
    assert inst.wait_exit(timeout=30) == 0
    assert "GUI закрыт, останавливаем сервер..." in log_messages(inst)
    assert not [m for m in log_messages(inst) if "браузер" in m.lower()], log_messages(inst)


def test_window_closed_right_after_a_save_still_restarts(windowed):
    inst = windowed(CLOSES_ON_SIGNAL)
    assert wait_for(lambda: len(inst.browser.starts()) == 1)
    t0 = time.monotonic()
    assert inst.api.post("/api/settings", {}).status == 200
    (inst.browser.calls / "close").touch()
    status, _ = wait_restarted(inst)
    assert status == 0
    messages = log_messages(inst)
    assert "GUI закрыт, останавливаем сервер..." in messages
    # The window's closing, not the restart task, ended the first server.
    assert time.monotonic() - t0 < 5
    assert wait_for(lambda: len(inst.browser.starts()) == 2), inst.log()
