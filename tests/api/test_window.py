"""The browser window path, with a fake browser that records how it was started and then
either ends by itself (the window was closed) or waits until killed: a shell script, or for
the Windows build under Wine a small Windows program (tests/fakes/stand_in_browser_windows.cpp)
in its place."""

import os
import shutil
import socket
import time
from collections import namedtuple
from pathlib import Path

import pytest

from conftest import REPO, UNDER_WINE, local_path, program_path, wine_temp_dir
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
STAND_IN_EXE = REPO / "build-windows" / "stand_in_browser.exe"

# What the stand-in does once it has written its record: the shell script's last lines, and
# the same for the Windows stand-in (None: Windows has no such ending).
Tail = namedtuple("Tail", "shell windows")
RUNS_UNTIL_KILLED = Tail("exec sleep 600", "run")
# Closes when the test says so; the signal is used up, so a replacement's window stays open.
CLOSES_ON_SIGNAL = Tail('while [ ! -e "$calls/close" ]; do sleep 0.01; done; rm -f "$calls/close"', "close-on-file")


class FakeBrowser:
    def __init__(self, root, tail, executable=True):
        self.calls = root / "calls"
        self.calls.mkdir()
        if UNDER_WINE:
            self.path = root / "chrome.exe"
            if executable:
                shutil.copyfile(STAND_IN_EXE, self.path)
            else:
                self.path.write_text("not a program\n")
            (root / "chrome.txt").write_text(f"calls {program_path(self.calls)}\nthen {tail.windows}\n")
            return
        self.path = root / "browser.sh"
        self.output = root / "browser.out"
        self.path.write_text(SCRIPT.format(calls=self.calls, output=self.output, tail=tail.shell))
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
                    rec["profile_mode"] = value.split()[-1]  # "700" by the script, "exists" on Windows
            records.append(rec)
        return records


def alive(start):
    """Whether the browser of a start record still runs. Under Wine the record's pid is the
    Windows one; the Linux process is found by its command line, which names the start's own
    profile directory."""
    if not UNDER_WINE:
        return _running(start["pid"])
    profile = start["args"][1].encode()
    return any(_running(pid) and profile in _command_line(pid) for pid in _pids())


def _pids():
    return [int(e) for e in os.listdir("/proc") if e.isdigit()]


def _command_line(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def _running(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1][0] != "Z"
    except (OSError, IndexError):
        return False


# A profile directory is the browser's while the window is open, and mode 700.
PROFILE_MODE = "exists" if UNDER_WINE else "700"


def profiles(inst):
    """The profile directories of the instance's windows in the temporary directory."""
    return sorted(_profiles_in(inst.tmpdirs) - inst.earlier_profiles)


def _profiles_in(directories):
    return {p for d in directories for p in d.glob("vemora-gui-*")}


@pytest.fixture
def windowed(make_vemora, tmp_path, kill_group):
    """An instance whose window is a fake browser; TMPDIR is its own so that the profile
    directories can be watched (under Wine: the prefix's temporary directory, which Wine sets
    itself, where only directories made after the start count)."""
    def make(tail, executable=True, start=True, **kw):
        browser = FakeBrowser(tmp_path, tail, executable)
        tmpdir = tmp_path / "tmpdir"
        tmpdir.mkdir()
        inst = make_vemora(env={"VEMORA_BROWSER": program_path(browser.path), "TMPDIR": str(tmpdir)}, start=False, **kw)
        inst.browser = browser
        # Windows falls back to the user's profile directory where its temporary one is missing,
        # as in a new Wine prefix.
        inst.tmpdirs = [wine_temp_dir(), wine_temp_dir().parent] if UNDER_WINE else [tmpdir]
        inst.earlier_profiles = _profiles_in(inst.tmpdirs)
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
    assert local_path(profile).parent in inst.tmpdirs and local_path(profile).name.startswith("vemora-gui-")
    assert start["profile_mode"] == PROFILE_MODE
    assert profiles(inst) == [], "profile directory left behind"
    assert "GUI закрыт, останавливаем сервер..." in log_messages(inst)
    assert wait_for(lambda: not session_pids(inst), 5), [_command_line(p) for p in session_pids(inst)]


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
    assert wait_for(lambda: not session_pids(inst), 5), [_command_line(p) for p in session_pids(inst)]
    assert profiles(inst) == []


def test_restart_terminates_the_browser_and_the_replacement_opens_a_new_window(windowed):
    inst = windowed(RUNS_UNTIL_KILLED)
    assert wait_for(lambda: len(inst.browser.starts()) == 1)
    (first,) = inst.browser.starts()
    first_profile = local_path(first["args"][1].removeprefix("--user-data-dir="))
    assert inst.api.post("/api/settings", {}).status == 200
    status, _ = wait_restarted(inst)
    assert status == 0
    assert not alive(first)
    assert not first_profile.exists()
    assert wait_for(lambda: len(inst.browser.starts()) == 2), inst.log()
    second = inst.browser.starts()[1]
    assert second["args"][0] == first["args"][0]
    assert alive(second)


def test_browser_that_cannot_start_leaves_the_server_running(windowed):
    inst = windowed(RUNS_UNTIL_KILLED, executable=False)
    # The server answers before the browser is even tried: wait for the line, not the answer.
    failed = wait_for(lambda: [m for m in log_messages(inst) if m.startswith("Не удалось запустить браузер: ")])
    assert len(failed) == 1 and failed[0].endswith(" (сервер работает в фоне)"), log_messages(inst)
    assert inst.api.get("/api/settings").status == 200
    time.sleep(0.3)
    assert inst.proc.poll() is None
    # The profile directory made for it is removed when the process ends (here by a restart).
    (profile,) = profiles(inst)
    assert inst.api.post("/api/settings", {}).status == 200
    assert wait_restarted(inst)[0] == 0
    assert not profile.exists()
    assert inst.browser.starts() == []


@pytest.mark.parametrize("tail, failure", [
    (Tail("exit 3", "exit 3"), "exit status 3"),
    pytest.param(Tail("kill -TERM $$", None), "signal 15 (Terminated)",
                 marks=pytest.mark.skipif(UNDER_WINE, reason="Windows programs are not ended by signals")),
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
    Tail("exit 0", "exit 0"),                     # a clean end is a closed window, however soon
    Tail("sleep 11; exit 1", "sleep 11 exit 1"),  # a failure after the first 10 seconds: the window was there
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
