"""The page that `kelvanto-cli PORT serve` serves, in headless Chromium,
against the simulated meter: what it shows, how it tells a silent meter,
what its chart holds, and who may change the meter's settings from it."""
import datetime
import json
import os
import re
import subprocess
import time

import pytest

from conftest import FORMAT_CASES, run_cli, wait_for

TOKEN = "kelvanto-page-test-token"


def private_token(folder):
    """A token file only its owner can read, as serve asks."""
    path = folder / "token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return path


def counter_shown(b):
    c = b.attribute("readout", "data-counter")
    return int(c) if c else 0


def tool_status(sim):
    """What `kelvanto-cli PORT status` prints, as the page's text has it."""
    done = run_cli(sim.port, "status")
    assert done.returncode == 0, done.stderr
    return done.stdout.replace("\r\n", "\n").rstrip("\n")


def test_page_shows_and_follows_the_meter(make_sim, make_server, make_browser):
    # Distinct readings: the n-th reads n µW, so each shown figure names the
    # reading it is. The 1 mW range shows them to the microwatt for 100 s.
    sim = make_sim("--head", "photodiode", "--distinct-readings", "--serial", "A1")
    done = run_cli(sim.port, "set", "range", "1mW")
    assert done.returncode == 0, done.stderr
    expected_status = tool_status(sim)
    head = json.loads(run_cli(sim.port, "status", "--json").stdout)["detectorName"]
    server = make_server(sim.port)
    b = make_browser()
    b.open(server.url)

    assert b.text("port") == sim.port
    seen = {}

    def five_readings():
        """five distinct readings shown"""
        # One look at the counter, value and unit together: read one at a
        # time, the next reading may come between them.
        counter, value, unit = b.js(
            "const t = id => document.getElementById(id).textContent;"
            "return [document.getElementById('readout').dataset.counter || '', t('value'), t('unit')];")
        if counter:
            seen[int(counter)] = (value, unit)
        return len(seen) >= 5
    wait_for(five_readings, 20)
    for value, unit in seen.values():
        assert unit == "mW" and re.fullmatch(r"0\.\d\d\d", value), (value, unit)
    values = [v for _, (v, _) in sorted(seen.items())]
    assert values == sorted(values) and len(set(values)) == len(values), values
    assert b.attribute("readout", "data-stale") == "false"
    assert b.attribute("state", "data-state") == "live"
    assert b.text("state").startswith("Connected : ")

    # The head as the meter names it, and the status page as the tool prints it.
    wait_for(lambda: b.text("status-page") != "\u2014", 10)
    assert b.text("head") == head
    assert b.text("serial") == "A1"
    assert b.text("range").startswith("1.000 mW")
    assert b.text("status-page") == expected_status

    # The statistics over the shown span count what the page holds.
    wait_for(lambda: b.text("s-count") not in ("", "0", "\u2014"), 10)
    assert b.text("s-mean").endswith("\u00b5W")

    # Read-only: no controls.
    assert not b.visible("controls")


def test_figures_and_status_page_as_the_program_shows_them(make_sim, make_server, make_browser):
    # A table of meter states, each with the row and status document the
    # server sends for it and what the window's readout and the tool's
    # status page show, printed by the program's own code.
    done = subprocess.run([FORMAT_CASES], capture_output=True, text=True, timeout=30, check=True)
    cases = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(cases) > 10
    sim = make_sim()
    server = make_server(sim.port)
    b = make_browser()
    b.open(server.url)
    shown = b.js("return arguments[0].map(c => [KelvantoFormat.readoutOf(c.row, c.status),"
                 " KelvantoFormat.statusPageText(c.status)])", cases)
    for case, (readout, page) in zip(cases, shown):
        # The window's number carries a trailing blank before its unit;
        # the page sets the two apart by its layout.
        assert readout == [case["readout"][0].rstrip(" "), case["readout"][1]], case["what"]
        assert page == case["statusPage"].rstrip("\n"), case["what"]


def test_silent_meter_is_told_and_greyed_then_live_again(make_sim, make_server, make_browser):
    # Every 6 s the meter stalls for 4 s: long enough for a give-up and the
    # silence after it.
    sim = make_sim("--stall-every", "6:4000", "--noise", "0")
    server = make_server(sim.port)
    b = make_browser()
    b.open(server.url)
    wait_for(lambda: counter_shown(b) > 0, 20)

    last = {}

    def silent():
        """the silent state"""
        state = b.attribute("state", "data-state")
        if state == "live":
            last["counter"] = counter_shown(b)
            last["at"] = datetime.datetime.now()
        return state == "silent"
    wait_for(silent, 30, 0.02)
    text = b.text("state")
    m = re.fullmatch(r"No answer since (\d\d):(\d\d):(\d\d)", text)
    assert m, text
    # The time of the last reading, in the browser's (here the test's) clock.
    since = datetime.datetime.now().replace(hour=int(m[1]), minute=int(m[2]), second=int(m[3]), microsecond=0)
    assert abs((since - last["at"]).total_seconds()) < 5, (text, last)
    assert b.attribute("readout", "data-stale") == "true"
    assert counter_shown(b) >= last["counter"]  # the last value stays, greyed

    wait_for(lambda: b.attribute("state", "data-state") == "live", 15)
    after = counter_shown(b)
    wait_for(lambda: counter_shown(b) > after, 10)
    assert b.attribute("readout", "data-stale") == "false"
    assert b.text("state").startswith("Connected : ")

    # The chart breaks its line where the meter was silent.
    data = b.js("return document.getElementById('chart').kelvantoData")
    assert None in data[1][1:], "no break in the chart's line"


def test_lost_meter_is_told_while_serve_waits_for_it(make_sim, make_server, make_browser):
    sim = make_sim("--unplug-after", "3")
    server = make_server(sim.port, "--reconnect")
    b = make_browser()
    b.open(server.url)
    # The port may be gone before a slow browser shows any reading.
    wait_for(lambda: b.attribute("state", "data-state") == "lost", 20)
    assert b.text("state") == f"The connection to {sim.port} was lost; waiting for it to come back"
    assert b.attribute("readout", "data-stale") == "true"


def test_chart_holds_the_readings_and_downloads(make_sim, make_server, make_browser, tmp_path):
    sim = make_sim("--head", "photodiode", "--distinct-readings")
    done = run_cli(sim.port, "set", "range", "1mW")
    assert done.returncode == 0, done.stderr
    server = make_server(sim.port)
    time.sleep(1.5)  # some readings before the page: they come from the history
    b = make_browser()
    b.open(server.url)
    wait_for(lambda: counter_shown(b) >= 5, 20)
    shown = counter_shown(b)
    rows = [json.loads(line) for line in server.get("api/v1/readings").decode().splitlines()]
    by_counter = {r["counter"]: r["value"] for r in rows if r["counter"] <= shown}

    def charted():
        """every reading up to the shown one in the chart"""
        data = b.js("return document.getElementById('chart').kelvantoData")
        values = {v for v in data[1] if v is not None}
        return all(any(abs(v - want) <= 1e-6 * abs(want) for v in values) for want in by_counter.values())
    wait_for(charted, 10)
    # A minute's view holds every reading as a point of its own.
    assert int(b.attribute("chart", "data-points")) >= len(by_counter)

    # Spans: the hour's view asks the history again and still holds them.
    b.driver.find_element("css selector", "[data-span='3600']").click()
    wait_for(lambda: b.js("return document.querySelector(\"[data-span='3600']\").getAttribute('aria-pressed')") == "true")
    b.driver.find_element("css selector", "[data-span='60']").click()

    # CSV: the tool's header and rows.
    csv = b.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(document.getElementById('csv').href).then(r => r.text()).then(done, e => done(String(e)));
    """)
    lines = csv.splitlines()
    assert lines[0] == "time,seconds,value,unit,range,counter"
    assert len(lines) > 5

    # PNG: the chart as the browser saves it.
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    b.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    b.driver.find_element("id", "png").click()
    saved = wait_for(lambda: [p for p in downloads.iterdir() if p.suffix == ".png"], 10)
    assert saved[0].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_read_only_server_has_no_controls_and_refuses_a_forged_post(make_sim, make_server, make_browser):
    sim = make_sim("--noise", "0")
    server = make_server(sim.port)
    b = make_browser()
    # Chromium reports the refused requests below on its console.
    b.allow = lambda e: "403" in e.get("message", "")
    b.open(server.url)
    wait_for(lambda: counter_shown(b) > 0, 20)
    before = sim.commands()
    assert not b.visible("controls")

    # From the page's own origin, with a token it does not need to guess...
    reply = b.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch('api/v1/settings', {method: 'POST', headers: {'Content-Type': 'application/json',
              'X-Kelvanto-Token': 'guess'}, body: JSON.stringify({name: 'range', value: '300mW'})})
          .then(r => r.text().then(t => done([r.status, t])), e => done([0, String(e)]));
    """)
    assert reply[0] == 403, reply
    assert "read-only" in json.loads(reply[1])["error"]
    # ... and from outside, as a script would.
    for path, body in (("api/v1/settings", {"name": "range", "value": "300mW"}), ("api/v1/zero", None)):
        status, doc = server.post(path, body, {"Authorization": "Bearer guess"})
        assert status == 403 and "read-only" in doc["error"], (path, status, doc)
    assert sim.commands() == before


def set_range_from_the_page(b, value):
    b.js("const s = document.getElementById('range-choice'); s.value = arguments[0];"
         "s.dispatchEvent(new Event('change'))", value)
    assert b.js("return document.getElementById('range-choice').value") == value
    b.driver.find_element("id", "range-set").click()


def answer_token(b, token):
    wait_for(lambda: b.js("return document.getElementById('token-dialog').open"), 10)
    field = b.driver.find_element("id", "token-input")
    field.clear()
    field.send_keys(token)
    b.driver.find_element("id", "token-ok").click()


def test_range_from_the_page_reaches_the_meter_as_the_tool_sends_it(make_sim, make_server, make_browser,
                                                                   tmp_path):
    # The bytes `kelvanto-cli set range 300mW` sends beyond its start.
    start_only, with_set = make_sim("--noise", "0"), make_sim("--noise", "0")
    assert run_cli(start_only.port, "status").returncode == 0
    done = run_cli(with_set.port, "set", "range", "300mW")
    assert done.returncode == 0, done.stderr
    start = start_only.commands()
    tool = with_set.commands()
    assert tool[:len(start)] == start
    tool_set = tool[len(start):]
    assert tool_set

    token_file = private_token(tmp_path)
    sim = make_sim("--noise", "0")
    server = make_server(sim.port, "--control-token-file", str(token_file))
    b = make_browser()
    # The wrong token below is refused: Chromium tells its 401 on the console.
    b.allow = lambda e: "401" in e.get("message", "")
    b.open(server.url)
    wait_for(lambda: b.visible("controls"), 10)
    wait_for(lambda: counter_shown(b) > 0, 20)
    before = sim.commands()

    set_range_from_the_page(b, "300mW")
    answer_token(b, "not-the-token")
    # Refused: asked again, with the reason.
    wait_for(lambda: b.text("token-error") != "", 10)
    answer_token(b, TOKEN)
    wait_for(lambda: b.text("control-note") and not b.text("control-note").endswith("\u2026"), 10)
    assert "error" not in b.attribute("control-note", "class"), b.text("control-note")

    new = sim.commands()[len(before):]
    assert new == tool_set, (new, tool_set)
    wait_for(lambda: b.text("range").startswith("300 mW"), 10)

    # Kept for the tab: the next command asks no more.
    assert b.js("return sessionStorage.getItem('kelvanto-token')") == TOKEN
    b.driver.find_element("css selector", "[data-post='zero']").click()
    wait_for(lambda: b.text("control-note") and not b.text("control-note").endswith("\u2026"), 10)
    assert not b.js("return document.getElementById('token-dialog').open")


@pytest.mark.parametrize("name,width,height,dark,mobile", [
    ("desktop-light", 1280, 900, False, False),
    ("desktop-dark", 1280, 900, True, False),
    ("phone-light", 360, 740, False, True),
    ("phone-dark", 360, 740, True, True),
])
def test_screenshots_at_desktop_and_phone_width(make_sim, make_server, make_browser, tmp_path,
                                                name, width, height, dark, mobile):
    token_file = private_token(tmp_path)
    sim = make_sim("--serial", "A1")
    server = make_server(sim.port, "--control-token-file", str(token_file))
    time.sleep(2)
    b = make_browser(width=width, height=height, dark=dark, mobile=mobile)
    b.open(server.url)
    wait_for(lambda: counter_shown(b) > 5, 20)
    wait_for(lambda: b.text("status-page") != "\u2014", 10)
    # Nothing wider than the screen: no sideways scrolling on a phone.
    assert b.js("return document.documentElement.scrollWidth") <= width
    assert b.js("return getComputedStyle(document.body).backgroundColor") == (
        "rgb(15, 20, 24)" if dark else "rgb(238, 241, 244)")
    path = b.screenshot(name)
    if path:
        assert os.path.getsize(path) > 10000
