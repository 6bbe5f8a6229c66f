#!/usr/bin/env python3
"""kelvanto-cli's line protocol read back by a real InfluxDB.

Starts Debian's influxd (1.6) on free loopback ports with its data in a
temporary folder, and a Mosquitto broker. Writes the rows of
`log - --format influx` and the influx messages `publish --format influx`
sends through InfluxDB's HTTP /write, queries them back and compares values,
tags (a serial number and head name full of characters the line protocol
must escape) and nanosecond times with the lines that were written.

    influx_roundtrip_test.py KELVANTO_CLI KELVANTO_SIM
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SERIAL = "A\\B,C D=E\\"        # a backslash, the three escapes, a trailing backslash
HEAD = "KP 30,x=y \\\\z"       # a blank, a comma, an equals sign, two backslashes
# What a reader gets back: a backslash no escape carries through both
# InfluxDB 1.x and 2.x becomes '/'.
SERIAL_BACK = "A\\B,C D=E/"
HEAD_BACK = "KP 30,x=y /\\z"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(done, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return done()


def http(url, data=None):
    req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.read()


def unescape_line(line):
    """The line's tags, fields and time, read as the line protocol says."""
    def split(text, sep):
        parts, cur, i = [], "", 0
        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text) and text[i + 1] in ",= \\":
                cur += c + text[i + 1]
                i += 2
                continue
            if c == sep:
                parts.append(cur)
                cur = ""
            else:
                cur += c
            i += 1
        parts.append(cur)
        return parts

    head, fields, ts = split(line, " ")
    tags = {}
    for kv in split(head, ",")[1:]:
        k, v = split(kv, "=")
        tags[k] = v.replace("\\,", ",").replace("\\=", "=").replace("\\ ", " ")
    values = {}
    for kv in split(fields, ","):
        k, v = kv.split("=", 1)
        values[k] = v
    return tags, values, int(ts)


class Influx:
    def __init__(self, folder):
        self.port = free_port()
        conf = os.path.join(folder, "influxdb.conf")
        with open(conf, "w") as f:
            f.write(f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
                    f'[meta]\n  dir = "{folder}/meta"\n'
                    f'[data]\n  dir = "{folder}/data"\n  wal-dir = "{folder}/wal"\n  query-log-enabled = false\n'
                    f'[http]\n  bind-address = "127.0.0.1:{self.port}"\n  log-enabled = false\n'
                    f'[monitor]\n  store-enabled = false\n')
        self.proc = subprocess.Popen(["influxd", "-config", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"

        def up():
            try:
                return http(self.base + "/ping")[0] == 204
            except OSError:
                return False
        if not wait_for(up):
            raise RuntimeError("influxd did not start")

    def query(self, db, q):
        url = self.base + "/query?" + urllib.parse.urlencode({"db": db, "q": q, "epoch": "ns"})
        return json.loads(http(url)[1])

    def create(self, db):
        http(self.base + "/query", urllib.parse.urlencode({"q": f"CREATE DATABASE {db}"}).encode())

    def write(self, db, lines):
        status, body = http(self.base + "/write?db=" + db, ("\n".join(lines) + "\n").encode())
        assert status == 204, body

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


def check(influx, db, lines, port, failures):
    influx.create(db)
    influx.write(db, lines)
    answer = influx.query(db, "SELECT * FROM kelvanto")
    series = answer["results"][0].get("series")
    if not series:
        failures.append(f"{db}: nothing read back: {answer}")
        return
    columns = series[0]["columns"]
    rows = {row[0]: dict(zip(columns, row)) for row in series[0]["values"]}
    if len(rows) != len(lines):
        failures.append(f"{db}: {len(lines)} lines written, {len(rows)} read back")
    for line in lines:
        tags, fields, ts = unescape_line(line)
        row = rows.get(ts)
        if row is None:
            failures.append(f"{db}: no point at {ts} ns for {line}")
            continue
        expected = {"head": HEAD_BACK, "serial": SERIAL_BACK, "port": port,
                    "value": float(fields["value"]), "counter": int(fields["counter"][:-1]),
                    "unit": "W", "range": "30mW"}
        for key, want in expected.items():
            if row.get(key) != want:
                failures.append(f"{db}: {key} read back as {row.get(key)!r}, wrote {want!r} in {line}")


def main():
    cli, sim = sys.argv[1], sys.argv[2]
    if shutil.which("influxd") is None:
        print("influxd is missing: install Debian's influxdb (scripts/install-deps.sh)")
        return 1
    folder = tempfile.mkdtemp(prefix="kelvanto-influx-")
    procs = []
    failures = []
    influx = None
    try:
        influx = Influx(folder)
        meter = subprocess.Popen([sim, "--serial", SERIAL, "--head-name", HEAD, "--noise", "0.01"],
                                 stdout=subprocess.PIPE, text=True)
        procs.append(meter)
        port = meter.stdout.readline().strip()

        logged = subprocess.run([cli, port, "log", "-", "--format", "influx", "--seconds", "1.5"],
                                capture_output=True, text=True, timeout=60)
        assert logged.returncode == 0, logged.stderr
        log_lines = logged.stdout.splitlines()
        assert len(log_lines) >= 5, logged.stdout
        check(influx, "logged", log_lines, port, failures)

        broker_port = free_port()
        conf = os.path.join(folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(broker)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", broker_port), 0.5).close()
                return True
            except OSError:
                return False
        assert wait_for(accepts), "mosquitto did not start"
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", "lab/kv/reading",
                                "-C", "10", "-W", "60"], stdout=subprocess.PIPE, text=True)
        procs.append(sub)
        time.sleep(0.5)  # subscribed before the first message
        pub = subprocess.Popen([cli, port, "publish", f"mqtt://127.0.0.1:{broker_port}", "--topic", "lab/kv",
                                "--format", "influx"], stderr=subprocess.PIPE, text=True)
        procs.append(pub)
        out, _ = sub.communicate(timeout=90)
        pub.send_signal(signal.SIGINT)
        pub.wait(30)
        published = out.splitlines()
        assert len(published) == 10, out
        check(influx, "published", published, port, failures)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                p.wait(10)
        if influx:
            influx.close()
        shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print(f"{'FAILED' if failures else 'passed'}: log and publish rows read back from InfluxDB")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
