#!/usr/bin/python3
"""A station under an English locale: its device lines and JSON events in English, and its live
page still following the sector being written, which it takes from the lines' values, not their
words."""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import urllib.request

CYRILLIC = range(0x400, 0x500)


def has_cyrillic(text):
    return any(ord(c) in CYRILLIC for c in text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    options = parser.parse_args()
    options.work.mkdir(parents=True, exist_ok=True)
    scenario = options.work / "slow.json"
    # The built-in image's sectors, slowly enough that the page is asked during each.
    scenario.write_text(json.dumps({"devices": [{"serial": "3000001", "timing": {"write_block_ms": 5}}]}))
    env = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_MESSAGES", "LANGUAGE")}
    env["LANG"] = "en_US.UTF-8"
    station = subprocess.Popen([options.cli, "--driver=sim:" + str(scenario), "--records", "off", "--json", "flash",
                                "--serve", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    failures = []
    sectors = set()
    events = []
    done = threading.Event()

    # The page is asked all along the write, apart from the reading of the events.
    def watch(url):
        while not done.is_set():
            try:
                with urllib.request.urlopen(url + "api/status", timeout=10) as answer:
                    status = json.loads(answer.read().decode("utf-8"))
            except OSError:
                break  # the run has ended and its server with it
            for tile in status["tiles"]:
                if tile["state"] == "writing" and tile["sector"] is not None:
                    sectors.add(tile["sector"])
            time.sleep(0.02)

    watcher = None
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = station.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            events.append(event)
            if event["event"] == "serving":
                watcher = threading.Thread(target=watch, args=(event["url"],))
                watcher.start()
            if event["event"] == "result":
                break
        station.wait(timeout=30)
    finally:
        done.set()
        if watcher is not None:
            watcher.join()
        if station.poll() is None:
            station.kill()
            station.wait()
    if not any(e["event"] == "result" for e in events):
        failures.append("no result event")
    if len(sectors) < 2:
        failures.append("the live page showed the sectors %s while writing" % sorted(sectors))
    for e in events:
        for field in ("text", "message"):
            if isinstance(e.get(field), str) and has_cyrillic(e[field]):
                failures.append("%s event in Russian under an English locale: %s" % (e["event"], e[field]))
                break
    started = [e for e in events if e.get("line_kind") == "job_start"]
    if not started or not started[0]["text"].endswith(") Writing started."):
        failures.append("the write's start is not told in English: %s" % started)
    for failure in failures[:20]:
        print("FAILED:", failure)
    print("%d events; sectors seen on the live page: %s" % (len(events), sorted(sectors)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
