#!/usr/bin/env python3
"""The station's live page in headless Chromium, watching flashfeeder-cli write simulated
devices: the tiles at each step, a hostile version text, a restart of the program, /metrics
through promtool and the alert rules of the station guide. Exits 77 (skipped) where the browser,
its driver, Selenium or promtool is missing."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(77)

HOSTILE = "<img src=x onerror=alert(1)>"
BLOCKED_REASON = "Прибор заблокирован"
STEP_LIMIT_S = 60


def scenario(path, transcript):
    timing = {"reply_delay_ms": 1, "erase_ms": 20, "write_block_ms": 4}
    devices = [
        # Written, comes back by itself and is confirmed.
        {"serial": "1000001", "port": "1-1", "plugged": False, "timing": timing,
         "after_write": {"restart_ms": 300}},
        # Refuses every erase and write.
        {"serial": "1000002", "port": "1-2", "plugged": False, "blocked": True, "timing": timing},
        # Carries markup as its version text (a version's type is whatever comes before its dash).
        {"serial": "1000003", "port": "1-3", "plugged": False, "firmware_version": HOSTILE + "-10.65;",
         "timing": timing},
        # Written, and never comes back.
        {"serial": "1000004", "port": "1-4", "plugged": False, "timing": timing},
    ]
    events = [{"after_ms": 800, "device": 0, "action": "plug"},
              {"after_ms": 800, "device": 1, "action": "plug"},
              {"after_ms": 800, "device": 2, "action": "plug"},
              {"after_ms": 800, "device": 3, "action": "plug"}]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"devices": devices, "plug_events": events, "transcript": transcript}, f)


class Station:
    """flashfeeder-cli flash --wait --loop --serve on the simulated devices."""

    def __init__(self, cli, work, scenario_path, port, env):
        self.log = open(os.path.join(work, "cli-%d.jsonl" % time.monotonic_ns()), "w+", encoding="utf-8")
        self.process = subprocess.Popen(
            [cli, "--json", "--driver=sim:" + scenario_path, "--records", os.path.join(work, "records.sqlite"),
             "flash", "--wait", "--loop", "--confirm", "--confirm-timeout", "4", "--serve", str(port)],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.url = self._served_url()

    def _served_url(self):
        deadline = time.monotonic() + STEP_LIMIT_S
        while time.monotonic() < deadline:
            self.log.seek(0)
            for line in self.log:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("event") == "serving":
                    return event["url"]
            if self.process.poll() is not None:
                raise AssertionError("the program ended before serving: exit %d" % self.process.returncode)
            time.sleep(0.05)
        raise AssertionError("the program did not say where it serves")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def fetch(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode("utf-8")


def wait_for(what, check, limit=STEP_LIMIT_S):
    deadline = time.monotonic() + limit
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # the page is being redrawn: look again
            last_error = e
        time.sleep(0.05)
    raise AssertionError("timed out waiting for %s (%s)" % (what, last_error))


def tile(browser, port):
    return browser.find_element(By.CSS_SELECTOR, 'article.tile[data-port="%s"]' % port)


def steady(read, tries=100):
    """A read of the page that may meet an element being redrawn: read again."""
    for _ in range(tries):
        try:
            return read()
        except StaleElementReferenceException:
            time.sleep(0.05)
    return read()


def tile_text(browser, port):
    return steady(lambda: tile(browser, port).text)


def tile_state(browser, port):
    try:
        return tile(browser, port).get_attribute("data-state")
    except Exception:
        return None


def start_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ["--headless=new", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--window-size=1920,1080", "--user-data-dir=" + tempfile.mkdtemp(dir=work)]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


WORDS_WHOLE_JS = """
// Every text node of the page's own words (not texts from outside) that is one word must lie on
// one line: a word split across lines shows as more than one line box.
const broken = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.textContent.trim();
  if (!text || /\\s/.test(text) || node.parentElement.closest('.outside, [hidden]')) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  const lines = new Set([...range.getClientRects()].map(r => Math.round(r.top)));
  if (lines.size > 1) broken.push(text);
}
// Nor may any stand out of its tile.
for (const tile of document.querySelectorAll('article.tile')) {
  if (tile.scrollWidth > tile.clientWidth) broken.push('wider than its tile: ' + tile.dataset.port);
}
return broken;
"""


def synthetic_status(language, ports, station):
    """A state as the station sends it, drawn by the page's own code, for layouts no simulated run
    reaches in a few seconds."""
    states = ["confirmed", "failed", "writing", "not-confirmed", "refused", "mismatch", "identifying", "idle"]
    tiles = []
    for i in range(ports):
        state = states[i % len(states)]
        tiles.append({"port": "1-%d.%d" % (i // 4 + 1, i % 4 + 1), "state": state, "serial": "10%05d" % i,
                      "firmware_before": "PRMA-10.64;", "firmware_after": "PRMA-10.65;" if state == "confirmed" else None,
                      "image_version": "PRMA-10.65;", "sector": 12 if state == "writing" else None,
                      "percent": 40 if state == "writing" else 0, "seconds_left": 31 if state == "writing" else None,
                      "reason": BLOCKED_REASON if state in ("failed", "refused") else "Прошивка завершена успешно",
                      "duration_s": 41.5, "changed": "2026-12-14T08:40:00.000Z"})
    results = [{"time": "2026-12-14T08:%02d:00.000Z" % i, "port": "1-%d" % (i % 16 + 1), "serial": "10%05d" % i,
                "result": "confirmed" if i % 3 else "not-confirmed", "stage": "confirm",
                "reason": "Прошивка завершена успешно", "firmware_before": "PRMA-10.64;",
                "firmware_after": "PRMA-10.65;", "duration_s": 40} for i in range(20)]
    return {"version": "1.0", "language": language, "station": station, "records": None, "records_waiting": None,
            "started": "2026-12-14T06:00:00.000Z", "devices_writing": 1, "last_result": None,
            "image": {"version": "PRMA-10.65;", "sha256": "ab" * 32},
            "shift": {"since": "2026-12-14T06:00:00.000Z", "written": 1234, "confirmed": 1200, "failed": 34,
                      "first_pass_yield": 0.972},
            "tiles": tiles, "results": results}


def check_layouts(browser):
    """Phone and station screen, both languages, 6 and 16 ports: every tile and 10 results on a
    station's screen, nothing wider than a phone, no word of the page's own split, no reason
    against its tile, outside texts isolated and bounded."""
    hostile_station = "\u202eevil" + "x" * 4000
    for language in ["en", "ru"]:
        for ports in [6, 16]:
            # A station's screen: the page has all of 1920×1080.
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 1920, "height": 1080, "deviceScaleFactor": 1, "mobile": False})
            browser.execute_script("draw(arguments[0])", synthetic_status(language, ports, "line-3"))
            size = browser.execute_script("return [window.innerWidth, window.innerHeight]")
            tiles = browser.find_elements(By.CSS_SELECTOR, "article.tile")
            assert len(tiles) == ports, len(tiles)
            low = max(t.rect["y"] + t.rect["height"] for t in tiles)
            assert low <= size[1], (language, ports, "tiles end at", low, size)
            rows = browser.find_elements(By.CSS_SELECTOR, "#results tr")
            shown = [r for r in rows if r.rect["y"] + r.rect["height"] <= size[1]]
            assert len(shown) >= 10, (language, ports, "results on screen", len(shown))
            broken = browser.execute_script(WORDS_WHOLE_JS)
            assert not broken, (language, ports, broken)
            for t in tiles:
                state = t.get_attribute("data-state")
                if state in ("not-confirmed", "mismatch"):
                    assert "успешно" not in t.text, (state, t.text)
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        browser.set_window_size(390, 844)
        browser.execute_script("draw(arguments[0])", synthetic_status(language, 6, hostile_station))
        wait_for("the page to fit a phone (%s)" % language, lambda: browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"))
        broken = browser.execute_script(WORDS_WHOLE_JS)
        assert not broken, (language, "phone", broken)
        isolation = browser.execute_script("return getComputedStyle(document.getElementById('station')).unicodeBidi")
        assert isolation == "isolate", isolation
    browser.set_window_size(1920, 1080)
    width = browser.execute_script("return document.querySelector('header').scrollWidth")
    assert width <= 1920, width
    assert browser.title.endswith(" · flashfeeder") and "evil" in browser.title, browser.title


def check_stale(browser, words="No news since"):
    """The station is gone: every tile grey and the time of the last news, within a few seconds."""
    start = time.monotonic()
    wait_for("the page to turn stale", lambda: "stale" in browser.find_element(By.TAG_NAME, "body").get_attribute("class"),
             limit=10)
    took = time.monotonic() - start
    notice = browser.find_element(By.ID, "stale")
    assert notice.is_displayed(), "no notice"
    assert re.match("^" + words + r" \d\d:\d\d:\d\d$", notice.text), notice.text
    for t in browser.find_elements(By.CSS_SELECTOR, "article.tile"):
        colour = steady(lambda: t.value_of_css_property("background-color"))
        assert colour == "rgba(43, 47, 51, 1)", colour
    return took


def install_axe(work, source_dir):
    """axe-core, as package-lock.json pins it, into the test's own folder; its script's text."""
    folder = os.path.join(work, "npm")
    os.makedirs(folder, exist_ok=True)
    for name in ["package.json", "package-lock.json"]:
        shutil.copy(os.path.join(source_dir, name), folder)
    done = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--prefix", folder], capture_output=True, timeout=120)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    with open(os.path.join(folder, "node_modules", "axe-core", "axe.min.js"), encoding="utf-8") as f:
        return f.read()


def check_axe(browser, axe_source, where):
    """No accessibility rule broken, on a station's screen and on a phone. The checker is put in
    through the browser's driver, which the page's own policy does not restrict."""
    found = {}
    checked = []
    for size in [(1920, 1080), (390, 844)]:
        browser.set_window_size(*size)
        time.sleep(0.3)
        if not browser.execute_script("return typeof axe !== 'undefined'"):
            browser.execute_script(axe_source + "\nwindow.axe = axe;")
        passed, violations = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document).then(r => done([r.passes.length, r.violations.map(v => v.id + ': ' + v.nodes.length +"
            " ' (' + v.nodes.slice(0, 2).map(n => n.target.join(' ')).join(', ') + ')')]),"
            " e => done([0, ['axe failed: ' + e]]));")
        assert passed > 10, (where, size, "axe passed only", passed)
        found["%dx%d" % size] = violations
        checked.append(passed)
    browser.set_window_size(1920, 1080)
    assert not any(found.values()), (where, found)
    print("axe, %s: rules passed %s, no violation" % (where, checked))


def check_not_alerted(browser):
    try:
        text = browser.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise AssertionError("the page ran a script from a device's text: alert %r" % text)


def check_metrics(base, work):
    status, headers, body = fetch(base + "metrics")
    assert status == 200, status
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4"), headers
    for family in ["flashfeeder_writes_total", "flashfeeder_write_duration_seconds_bucket",
                   "flashfeeder_devices_writing", "flashfeeder_last_result_timestamp_seconds",
                   "flashfeeder_build_info"]:
        assert family in body, family
    assert 'flashfeeder_writes_total{result="confirmed",stage="confirm"} 1' in body, body
    assert 'flashfeeder_writes_total{result="failed",stage="write"} 1' in body, body
    checked = subprocess.run(["promtool", "check", "metrics"], input=body.encode(), capture_output=True, timeout=60)
    assert checked.returncode == 0, checked.stdout.decode() + checked.stderr.decode()
    with open(os.path.join(work, "metrics.txt"), "w", encoding="utf-8") as f:
        f.write(body)


def check_http(base):
    status, headers, body = fetch(base)
    assert status == 200
    policy = headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "unsafe-inline" not in policy, policy
    for method in ["POST", "PUT", "DELETE", "PATCH"]:
        status, headers, _ = fetch(base, method)
        assert status == 405 and headers.get("Allow") == "GET, HEAD", (method, status, headers)
    status, _, body = fetch(base + "api/status")
    assert status == 200
    return json.loads(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--docs", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--locale-dir", default="")
    args = parser.parse_args()
    for program in ["chromium", "chromedriver", "promtool", "npm"]:
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return 77

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    scenario_path = os.path.join(args.work, "station.json")
    scenario(scenario_path, os.path.join(args.work, "transcript.txt"))
    # The shift begins half a day away from now, so that no shift boundary falls within the test.
    env = dict(os.environ, LANGUAGE="en", LC_ALL="C.UTF-8",
               FLASHFEEDER_SHIFT_START="%02d:00" % ((time.localtime().tm_hour + 12) % 24))

    rules = subprocess.run(["promtool", "check", "rules", os.path.join(args.docs, "station-alerts.yml")],
                           capture_output=True, timeout=60)
    assert rules.returncode == 0, rules.stdout.decode() + rules.stderr.decode()

    axe_source = install_axe(args.work, os.path.dirname(os.path.abspath(__file__)))
    station = Station(args.cli, args.work, scenario_path, 0, env)
    browser = None
    try:
        base = station.url
        port = int(base.rsplit(":", 1)[1].strip("/"))
        browser = start_browser(args.work)
        browser.get(base)
        wait_for("the page to be live", lambda: "live" in browser.find_element(By.ID, "connection").get_attribute("class"))

        # The first device: writing with its sector, percent and time left, then confirmed.
        wait_for("1-1 writing", lambda: tile_state(browser, "1-1") == "writing")
        detail = wait_for("1-1 progress", lambda: "%" in tile(browser, "1-1").find_element(By.CLASS_NAME, "detail").text
                          and tile(browser, "1-1").find_element(By.CLASS_NAME, "detail").text)
        assert "sector" in detail, detail
        facts = tile_text(browser, "1-1")
        assert "1000001" in facts and "PRMA-10.65;" in facts, facts
        wait_for("1-1 confirmed", lambda: tile_state(browser, "1-1") == "confirmed")
        colour = steady(lambda: tile(browser, "1-1").value_of_css_property("background-color"))
        assert colour == "rgba(30, 125, 50, 1)", colour  # green
        assert "after PRMA-10.65;" in tile_text(browser, "1-1"), tile_text(browser, "1-1")

        # The blocked device: red, with the device's own words.
        wait_for("1-2 failed", lambda: tile_state(browser, "1-2") == "failed")
        assert steady(lambda: tile(browser, "1-2").find_element(By.CLASS_NAME, "reason").text) == BLOCKED_REASON
        colour = steady(lambda: tile(browser, "1-2").value_of_css_property("background-color"))
        assert colour == "rgba(183, 28, 28, 1)", colour  # red

        # The device with markup for a version: shown as text, nothing run, no element made.
        wait_for("1-3 settled", lambda: tile_state(browser, "1-3") not in (None, "identifying", "writing", "confirming"))
        assert ("before " + HOSTILE) in tile_text(browser, "1-3"), tile_text(browser, "1-3")
        assert browser.execute_script("return document.querySelectorAll('img').length") == 0
        check_not_alerted(browser)

        # Above the tiles: the image and the shift; below, the results.
        status = check_http(base)
        assert browser.title == status["station"] + " · flashfeeder", browser.title
        assert browser.find_element(By.ID, "image-version").text == status["image"]["version"]
        assert status["image"]["sha256"][:12] in browser.find_element(By.ID, "image-sha").text
        # Written but not seen again: red, and its reason says so, not the write's own report.
        wait_for("1-4 not seen again", lambda: tile_state(browser, "1-4") == "not-confirmed")
        reason = steady(lambda: tile(browser, "1-4").find_element(By.CLASS_NAME, "reason").text)
        assert reason == "Written, but not seen again in time", reason
        assert [t["reason"] for t in check_http(base)["tiles"] if t["port"] == "1-4"] == [None]
        wait_for("four results", lambda: len(browser.find_elements(By.CSS_SELECTOR, "#results tr")) == 4)
        status = check_http(base)
        assert browser.find_element(By.ID, "confirmed").text == "1"
        assert browser.find_element(By.ID, "yield").text == "25.0 %", browser.find_element(By.ID, "yield").text
        check_metrics(base, args.work)
        check_axe(browser, axe_source, "English")
        # Kept with the test's files: a test run leaves the source tree as it found it.
        shot = os.path.join(args.work, "station-page.png")
        browser.save_screenshot(shot)

        # On a phone: one column, nothing wider than the screen.
        browser.set_window_size(390, 844)
        wait_for("the page to fit a phone", lambda: browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"))
        lefts = {t.location["x"] for t in browser.find_elements(By.CSS_SELECTOR, "article.tile")}
        assert len(lefts) == 1, lefts
        browser.set_window_size(1920, 1080)

        # The program restarts (here in Russian): the page finds it again by itself.
        stopped_at = time.monotonic()
        station.stop()
        check_stale(browser)
        stale_after = time.monotonic() - stopped_at
        assert "lost" in browser.find_element(By.ID, "connection").get_attribute("class")
        if args.locale_dir:
            env = dict(env, LANGUAGE="ru", FLASHFEEDER_LOCALEDIR=args.locale_dir)
        station = Station(args.cli, args.work, scenario_path, port, env)
        wait_for("the page to be live again",
                 lambda: "live" in browser.find_element(By.ID, "connection").get_attribute("class"))
        wait_for("the new run's tiles", lambda: tile_state(browser, "1-1") in ("identifying", "writing", "confirming",
                                                                                "confirmed"))
        wait_for("the page to be fresh again",
                 lambda: "stale" not in browser.find_element(By.TAG_NAME, "body").get_attribute("class"))
        assert not browser.find_element(By.ID, "stale").is_displayed()
        if args.locale_dir:
            wait_for("Russian labels", lambda: browser.find_element(By.ID, "confirmed-label").text == "Подтверждено")
            # Times as Russian writes them, on a 24-hour clock.
            wait_for("a result's time", lambda: browser.find_elements(By.CSS_SELECTOR, "#results tr"))
            first_time = steady(lambda: browser.find_element(By.CSS_SELECTOR, "#results tr td").text)
            assert re.match(r"^\d\d:\d\d:\d\d$", first_time), first_time
            browser.set_window_size(390, 844)
            wait_for("the Russian page to fit a phone", lambda: browser.execute_script(
                "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"))
            browser.set_window_size(1920, 1080)
        wait_for("the new run's devices to settle", lambda: all(
            tile_state(browser, p) not in (None, "identifying", "writing", "confirming") for p in ("1-1", "1-2", "1-3", "1-4")))
        # The shift goes on through the restart: both runs' devices, counted from the records.
        again = check_http(station.url)
        for count in ("written", "confirmed", "failed"):
            assert again["shift"][count] == 2 * status["shift"][count], (count, status["shift"], again["shift"])
        assert len(again["results"]) == 2 * len(status["results"]), again["results"]
        check_not_alerted(browser)
        # The program hangs, its connections open: the page's own watch finds the silence.
        station.process.send_signal(signal.SIGSTOP)
        hung_at = time.monotonic()
        try:
            wait_for("the page to turn stale while the program hangs",
                     lambda: "stale" in browser.find_element(By.TAG_NAME, "body").get_attribute("class"), limit=30)
            silent_for = time.monotonic() - hung_at
        finally:
            station.process.send_signal(signal.SIGCONT)
        wait_for("the page to be fresh once the program goes on",
                 lambda: "stale" not in browser.find_element(By.TAG_NAME, "body").get_attribute("class"), limit=30)
        check_axe(browser, axe_source, "Russian" if args.locale_dir else "English, after a restart")
        check_layouts(browser)
        station.stop()
        check_stale(browser, "Нет новых данных с" if args.locale_dir else "No news since")
        print("ok: tiles followed writing, confirmed, failed and a hostile text; stale within %.1f s of the stop "
              "signal, fresh again after its restart; stale %.1f s into a hang; layouts fit; metrics and rules pass; "
              "screenshot in %s" % (stale_after, silent_for, shot))
        return 0
    finally:
        if browser is not None:
            browser.quit()
        station.stop()


if __name__ == "__main__":
    sys.exit(main())
