#!/usr/bin/python3
"""The JSON Schemas of docs/schemas/ against what the programs really print and read.

Runs flashfeeder-cli on simulated devices, every command and a station with its live page, and
validates every event it prints, the station's /api/status, the scenario files of docs/scenarios/
and the example station settings with Debian's python3-jsonschema.
"""
import argparse
import json
import pathlib
import signal
import subprocess
import sys
import time
import tomllib
import urllib.request

import jsonschema

# Every kind of event the runs below must print: a schema that is never exercised proves nothing.
EXPECTED_EVENTS = {"device", "log", "report", "progress", "result", "info", "selftest", "serving", "stop", "step"}
FAST = {"timing": {"reply_delay_ms": 0, "erase_ms": 1, "write_block_ms": 0}}


def validator(docs, name):
    schema = json.loads((docs / "schemas" / name).read_text(encoding="utf-8"))
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema, format_checker=cls.FORMAT_CHECKER)


def write_scenario(work, name, scenario):
    path = work / name
    path.write_text(json.dumps(scenario), encoding="utf-8")
    return "--driver=sim:" + str(path)


def run(cli, args, timeout=60):
    done = subprocess.run([cli] + args, capture_output=True, text=True, timeout=timeout, check=False)
    return done.returncode, done.stdout, done.stderr


def events_of(out):
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def station_run(cli, work, records):
    """A station writing a device that restarts its loader and comes back, with its live page:
    returns its events and one /api/status answer."""
    driver = write_scenario(work, "loader-start.json", {
        "devices": [{"serial": "2000003", "firmware_version": None, **FAST}],
        "plug_events": [{"from": "loader_start", "after_ms": 300, "device": 0, "action": "replug",
                         "down_ms": 100}]})
    station = subprocess.Popen([cli, driver, "--records", records, "--json", "flash", "--wait", "--loop",
                                "--no-confirm", "--serve", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    status = None
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            line = station.stdout.readline()
            if not line:
                break
            lines.append(line)
            event = json.loads(line)
            if event["event"] == "serving" and status is None:
                with urllib.request.urlopen(event["url"] + "api/status", timeout=10) as answer:
                    status = json.loads(answer.read().decode("utf-8"))
            if event["event"] == "result":
                break
        station.send_signal(signal.SIGINT)
        out, _ = station.communicate(timeout=30)
    finally:
        if station.poll() is None:
            station.kill()
            station.wait()
    lines.append(out)
    return events_of("".join(lines)), status, station.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--docs", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    options = parser.parse_args()
    work = options.work
    work.mkdir(parents=True, exist_ok=True)
    records = str(work / "records.sqlite")
    failures = []

    events = validator(options.docs, "events.schema.json")
    fast = write_scenario(work, "fast.json", {"devices": [FAST]})
    locked = write_scenario(work, "locked.json", {"devices": [{"open_error": "permission"}]})
    runs = [
        (["--json", "list"], 0),
        (["--json", "info"], 0),
        (["--json", "selftest"], 0),
        (["--json", "-v", "--records", records, "flash"], 0),
        (["--json", "flash", "--dry-run"], 0),
        (["--json", "flash", "--no-such-option"], 2),
        (["--json", "--settings", str(work / "missing.conf"), "flash"], 2),
    ]
    seen = []
    for args, code in runs:
        got, out, err = run(options.cli, [fast] + args)
        if got != code:
            failures.append(f"{args}: exit {got}, not {code}: {err}")
        seen.extend(events_of(out))
    got, out, err = run(options.cli, [locked, "--json", "flash"])
    if got != 6:
        failures.append(f"a refused device: exit {got}: {err}")
    seen.extend(events_of(out))
    station_events, status, code = station_run(options.cli, work, records)
    if code != 130:
        failures.append(f"the station ended {code}, not 130")
    seen.extend(station_events)

    for event in seen:
        for error in events.iter_errors(event):
            failures.append(f"event {json.dumps(event, ensure_ascii=False)}: {error.message}")
    dry_runs = [e for e in seen if e.get("event") == "result" and e.get("result") == "dry-run"]
    if len(dry_runs) != 1:
        failures.append(f"{len(dry_runs)} dry-run results, not 1")
    elif events.is_valid({k: v for k, v in dry_runs[0].items() if k != "plan"}):
        failures.append("the events schema takes a dry-run result without its plan")
    missing = EXPECTED_EVENTS - {e.get("event") for e in seen}
    if missing:
        failures.append(f"no event of these kinds was seen: {sorted(missing)}")

    if status is None:
        failures.append("no /api/status answer")
    else:
        for error in validator(options.docs, "status.schema.json").iter_errors(status):
            failures.append(f"/api/status at {list(error.absolute_path)}: {error.message}")

    scenarios = validator(options.docs, "scenario.schema.json")
    for path in sorted((options.docs / "scenarios").glob("*.json")):
        for error in scenarios.iter_errors(json.loads(path.read_text(encoding="utf-8"))):
            failures.append(f"{path.name}: {error.message}")
    # What the program refuses, the schema refuses too.
    refused = {"devices": [{"serial": "1", "colour": "red"}]}
    if scenarios.is_valid(refused):
        failures.append("the scenario schema takes a field the program refuses")
    got, _, _ = run(options.cli, [write_scenario(work, "refused.json", refused), "list"])
    if got != 2:
        failures.append(f"the program took a scenario with an unknown field (exit {got})")

    settings = validator(options.docs, "station-settings.schema.json")
    example = options.docs.parent / "packaging" / "station-example.conf"
    for error in settings.iter_errors(tomllib.loads(example.read_text(encoding="utf-8"))):
        failures.append(f"{example.name}: {error.message}")
    if settings.is_valid({"recrods": "off"}):
        failures.append("the settings schema takes a misspelt name")

    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(seen)} events of {len({e.get('event') for e in seen})} kinds, /api/status, "
          f"the scenario files and the example settings checked against their schemas")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
