#!/usr/bin/env python3
"""Clients that try to take the live page, or the station, down: on loopback only, each for a few
seconds, while flashfeeder-cli writes a simulated device. The program must live through them
within its bounds, the page must keep answering, and the write must end `written` with its record.
Prints what it measured."""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

STEP_LIMIT_S = 60
PROBE_LIMIT_S = 2.0
MB = 1 << 20


def scenario(path):
    # One device whose write lasts about 30 s: long enough to be under every attack below.
    timing = {"reply_delay_ms": 1, "erase_ms": 20, "write_block_ms": 40}
    devices = [{"serial": "1000001", "port": "1-1", "plugged": False, "timing": timing}]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"devices": devices, "plug_events": [{"after_ms": 500, "device": 0, "action": "plug"}]}, f)


class Station:
    def __init__(self, cli, work, scenario_path, records):
        self.log_path = os.path.join(work, "cli.jsonl")
        self.log = open(self.log_path, "w+", encoding="utf-8")
        self.process = subprocess.Popen(
            [cli, "--json", "--driver=sim:" + scenario_path, "--records", records,
             "flash", "--wait", "--loop", "--no-confirm", "--serve", "0"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.port = int(self.event("serving")["url"].rsplit(":", 1)[1].strip("/"))

    def events(self):
        self.log.seek(0)
        for line in self.log:
            try:
                yield json.loads(line)
            except ValueError:
                continue

    def event(self, kind, limit=STEP_LIMIT_S):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for e in self.events():
                if e.get("event") == kind:
                    return e
            self.alive()
            time.sleep(0.05)
        raise AssertionError("no %s event" % kind)

    def alive(self):
        if self.process.poll() is not None:
            raise AssertionError("the program ended under attack: exit %d" % self.process.returncode)

    def status_field(self, name):
        with open("/proc/%d/status" % self.process.pid, encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        return 0

    def rss_mb(self):
        return self.status_field("VmRSS") / 1024.0

    def open_files(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Watch(threading.Thread):
    """Samples the program's RSS, threads and open files, and asks /api/status as a plant's
    monitor would, every few tenths of a second."""

    def __init__(self, station):
        super().__init__(daemon=True)
        self.station = station
        self.running = True
        self.peak_rss = 0.0
        self.peak_threads = 0
        self.peak_files = 0
        self.probes = []  # seconds each took, None for no answer
        self.lock = threading.Lock()

    def run(self):
        next_probe = 0.0
        while self.running:
            try:
                self.peak_rss = max(self.peak_rss, self.station.rss_mb())
                self.peak_threads = max(self.peak_threads, self.station.status_field("Threads"))
                self.peak_files = max(self.peak_files, self.station.open_files())
            except OSError:
                pass
            if time.monotonic() >= next_probe:
                next_probe = time.monotonic() + 0.3
                took = probe(self.station.port)
                with self.lock:
                    self.probes.append(took)
            time.sleep(0.05)

    def take_probes(self):
        with self.lock:
            probes, self.probes = self.probes, []
        return probes


def connect(port, source="127.0.0.1", receive_buffer=0, timeout=5.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_all(s, limit=64 * MB):
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionError):
        pass
    return data


def ask(port, request, source="127.0.0.1"):
    s = connect(port, source)
    try:
        s.sendall(request)
        return read_all(s)
    finally:
        s.close()


def probe(port):
    start = time.monotonic()
    try:
        answer = ask(port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    except OSError:
        return None
    if not answer.startswith(b"HTTP/1.1 200") or b'"tiles"' not in answer:
        return None
    return time.monotonic() - start


def status_of(answer):
    return int(answer[9:12]) if answer.startswith(b"HTTP/1.") else 0


def body_of(answer):
    return answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""


def flood(port, head, repeated, total):
    """Sends `head`, then `repeated` until `total` bytes or the server closes."""
    sent = 0
    try:
        s = connect(port, timeout=10)
        s.sendall(head)
        chunk = repeated * (65536 // len(repeated))
        while sent < total:
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    return sent


def attack_memory(station, watch):
    """4 clients × 48 MB of short headers, and 4 × 48 MB of request line, all at once."""
    baseline = station.rss_mb()
    watch.peak_rss = baseline
    floods = [(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"X-A: 1\r\n")] * 4 + [(b"GET /", b"a" * 64)] * 4
    sent = [0] * len(floods)

    def run(i):
        sent[i] = flood(station.port, floods[i][0], floods[i][1], 48 * MB)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(floods))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    time.sleep(0.5)
    station.alive()
    growth = watch.peak_rss - baseline
    print("memory: RSS %.1f MB before, peak %.1f MB (+%.1f MB); bytes taken before each was cut: %s" %
          (baseline, watch.peak_rss, growth, ", ".join("%.1f MB" % (n / MB) for n in sent)))
    assert growth < 64, growth
    # Cut long before 48 MB: what was sent is what the sockets' buffers held.
    assert max(sent) < 24 * MB, sent


def attack_slow(station, watch, seconds):
    """120 connections that send a header byte every second (sent again when cut), and 150 event
    streams that never read, from many loopback addresses; the monitor asks meanwhile."""
    stop = threading.Event()
    cut = [0]
    held_streams = []
    refused_streams = [0]

    def slow(source):
        while not stop.is_set():
            try:
                s = connect(station.port, source)
                s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                while not stop.is_set():
                    s.sendall(b"X")
                    stop.wait(1.0)
                s.close()
            except OSError:
                cut[0] += 1
                stop.wait(0.2)

    def stream(source):
        try:
            s = connect(station.port, source, receive_buffer=4096)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            head = s.recv(12)
            if head.startswith(b"HTTP/1.1 200"):
                held_streams.append(s)  # and never read again
            else:
                refused_streams[0] += 1
                s.close()
        except OSError:
            refused_streams[0] += 1

    workers = [threading.Thread(target=slow, args=("127.0.3.%d" % (1 + i // 10),), daemon=True) for i in range(120)]
    for w in workers:
        w.start()
    streamers = [threading.Thread(target=stream, args=("127.0.4.%d" % (1 + i // 10),)) for i in range(150)]
    for t in streamers:
        t.start()
    for t in streamers:
        t.join(30)
    watch.take_probes()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        station.alive()
        time.sleep(0.2)
    probes = watch.take_probes()
    stop.set()
    for w in workers:
        w.join(10)
    for s in held_streams:
        s.close()
    answered = [p for p in probes if p is not None]
    print("slow: %d probes of /api/status in %d s, %d answered, slowest %.3f s; event streams held %d, refused %d; "
          "slow connections cut %d times" % (len(probes), seconds, len(answered), max(answered or [0]),
                                              len(held_streams), refused_streams[0], cut[0]))
    assert len(probes) >= seconds, probes
    assert len(answered) == len(probes), probes
    assert max(answered) < PROBE_LIMIT_S, probes
    assert len(held_streams) <= 64, len(held_streams)
    # The request deadline (10 s) cut the slow ones that had been sending for longer.
    assert seconds < 10 or cut[0] >= 60, cut[0]


def attack_idle(station, watch):
    """2,000 connections that send nothing, from 4 addresses."""
    sockets = []
    failed = 0
    for i in range(2000):
        try:
            s = connect(station.port, "127.0.5.%d" % (1 + i % 4), timeout=2)
            sockets.append(s)
        except OSError:
            failed += 1
    watch.take_probes()
    time.sleep(2)
    probes = watch.take_probes()
    files = station.open_files()
    for s in sockets:
        s.close()
    answered = [p for p in probes if p is not None]
    print("idle: 2000 connections tried (%d connected at first), program's open files %d; %d of %d probes answered, "
          "slowest %.3f s" % (len(sockets), files, len(answered), len(probes), max(answered or [0])))
    assert len(answered) == len(probes) and probes, probes
    assert files < 400, files


def attack_requests(station):
    port = station.port
    # A page elsewhere whose name was pointed at the station.
    evil = ask(port, b"GET /api/status HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n")
    assert status_of(evil) in (421, 403), evil[:100]
    assert b"1000001" not in evil and b"\"tiles\"" not in evil, evil
    # 500 ranges: one copy of the body at most.
    plain = body_of(ask(port, b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    ranges = b"bytes=" + b",".join(b"0-" for _ in range(500))
    ranged = ask(port, b"GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + ranges + b"\r\nConnection: close\r\n\r\n")
    assert len(body_of(ranged)) <= len(plain) and len(plain) > 1000, (len(body_of(ranged)), len(plain))
    # 10 pipelined requests: 10 answers.
    pipelined = ask(port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 9 +
                    b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert pipelined.count(b"HTTP/1.1 200") == 10, pipelined.count(b"HTTP/1.1 200")
    # 10,000 headers.
    many = ask(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: 1\r\n" * 10000 + b"\r\n")
    assert status_of(many) == 431, many[:100]
    print("requests: Host evil.example %d; 500 ranges gave %d bytes for a %d byte file; 10 pipelined got %d answers; "
          "10,000 headers %d" % (status_of(evil), len(body_of(ranged)), len(plain), pipelined.count(b"HTTP/1.1 200"),
                                 status_of(many)))


def check_written(station, cli, records):
    result = station.event("result", limit=120)
    assert result.get("result") == "written" and result.get("serial") == "1000001", result
    listed = subprocess.run([cli, "--records", records, "records", "list", "--json"], capture_output=True, timeout=60)
    assert listed.returncode == 0, listed.stderr.decode()
    rows = [json.loads(line) for line in listed.stdout.decode().splitlines() if line.strip()]
    assert any(r.get("serial") == "1000001" and r.get("result") == "written" for r in rows), rows
    print("write: ended written in %.1f s, and recorded" % result.get("duration_s", 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--slow-seconds", type=int, default=12)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        print("skipped: this test opens 2,000 sockets; the open file limit is %d" % hard)
        return 77
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192, hard))

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    scenario_path = os.path.join(args.work, "station.json")
    scenario(scenario_path)
    records = os.path.join(args.work, "records.sqlite")
    station = Station(args.cli, args.work, scenario_path, records)
    watch = Watch(station)
    try:
        # The device is being written before the first attack.
        deadline = time.monotonic() + STEP_LIMIT_S
        while b'"state":"writing"' not in ask(station.port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                              b"Connection: close\r\n\r\n"):
            assert time.monotonic() < deadline, "the device was not written"
            station.alive()
            time.sleep(0.1)
        # Before any device has ended, every result's series is there at 0, beside the start time.
        metrics = body_of(ask(station.port, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        assert b'flashfeeder_writes_total{result="failed",stage="write"} 0\n' in metrics, metrics
        assert b"\nflashfeeder_start_time_seconds " in metrics, metrics
        watch.start()
        attack_memory(station, watch)
        attack_requests(station)
        attack_slow(station, watch, args.slow_seconds)
        attack_idle(station, watch)
        station.alive()
        check_written(station, args.cli, records)
        watch.running = False
        watch.join(10)
        print("program: at most %d threads and %d open files, RSS at most %.1f MB" %
              (watch.peak_threads, watch.peak_files, watch.peak_rss))
        return 0
    finally:
        watch.running = False
        station.stop()


if __name__ == "__main__":
    sys.exit(main())
