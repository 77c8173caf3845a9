#!/usr/bin/env python3
"""Durable accepted submissions per second: the collector on PostgreSQL (one
collector, and two behind nginx) beside the collector on SQLite and beside
nginx answering `return 200`, and the collector on a PostgreSQL with a
synchronous standby (three Patroni nodes and one etcd made from the shipped
recipe, collector/deploy/patroni: synchronous_mode_strict) beside a lone PostgreSQL
reached the same way (TCP on loopback), all in the same run, on loopback.

    pg_bench.py --collector BUILD/collector/kelvra-collector --out DIR [--runs 3] [--seconds 10]

(bench/collector/postgresql.sh installs what is missing, builds and calls
this.) PostgreSQL 15 is made with initdb in a temporary directory
(tests/fixtures/pgfixture.py) with fsync and synchronous_commit on, as a
production server runs; the collectors reach it over its Unix socket. Each
load is wrk with one thread and keep-alive connections posting a new random
checksum per request (submit.lua); every acknowledged checksum is counted in
`export` afterwards. Prints a table of the medians.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures"))

import patronifixture  # noqa: E402
import pgfixture  # noqa: E402

DEADLINE = "31.12.2099"
WAIT = 30.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_healthy(port, proc, log):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise SystemExit(f"bench: a collector exited: {open(log).read()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=2) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"bench: nothing answers on port {port}")


class Collector:
    def __init__(self, binary, database_args, out, name):
        self.port = free_port()
        self.log = os.path.join(out, f"{name}.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                [binary, "serve", *database_args, "--listen", f"127.0.0.1:{self.port}",
                 "--deadline", DEADLINE, "--trusted-proxy", "127.0.0.1",
                 "--max-new-per-address", "0"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        wait_healthy(self.port, self.proc, self.log)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(timeout=WAIT)
        if status != 0:
            raise SystemExit(f"bench: a collector exited with {status} on SIGTERM")


class Nginx:
    """`return 200` on one port; an upstream of the given collectors on others."""

    def __init__(self, out):
        self.dir = os.path.join(out, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.plain = free_port()
        self.proc = None

    def start(self, upstreams):
        """upstreams: {name: [collector ports]}; returns {name: port}."""
        ports = {name: free_port() for name in upstreams}
        blocks = []
        for name, servers in upstreams.items():
            lines = "".join(f"        server 127.0.0.1:{p};\n" for p in servers)
            blocks.append(f"""
    upstream {name} {{
{lines}        keepalive 64;
    }}
    server {{
        listen 127.0.0.1:{ports[name]} backlog=4096;
        keepalive_requests 100000000;
        location / {{
            proxy_pass http://{name};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_next_upstream error timeout;
        }}
    }}""")
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}worker_processes 1;
worker_rlimit_nofile 20000;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {self.dir}/body;
    proxy_temp_path {self.dir}/proxy;
    fastcgi_temp_path {self.dir}/fastcgi;
    uwsgi_temp_path {self.dir}/uwsgi;
    scgi_temp_path {self.dir}/scgi;
    server {{
        listen 127.0.0.1:{self.plain} backlog=4096;
        keepalive_requests 100000000;
        location / {{ return 200; }}
    }}{"".join(blocks)}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", "stderr",
                                      "-g", "daemon off;"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "wb"))
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.plain)) == 0:
                    return ports
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("bench: nginx did not start: "
                         + open(os.path.join(self.dir, "stderr")).read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            self.proc.wait(timeout=WAIT)


def run_wrk(url, seconds, connections, out, name):
    done = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
                           "-s", os.path.join(HERE, "submit.lua"), url],
                          capture_output=True, text=True, timeout=seconds + 60)
    with open(os.path.join(out, f"{name}.wrk"), "w") as f:
        f.write(done.stdout + done.stderr)
    for line in done.stdout.splitlines():
        if line.startswith("WRK_RESULT "):
            return json.loads(line[len("WRK_RESULT "):])
    raise SystemExit(f"bench: wrk gave no result for {name}: {done.stdout}{done.stderr}")


def exported(binary, database_args):
    done = subprocess.run([binary, "export", *database_args], capture_output=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"bench: export failed: {done.stderr.decode()}")
    return done.stdout.count(b"\n") - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--collector", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", type=int, default=50)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    binary = args.collector

    results = {}  # name -> list of (accepted per s, p50 ms, p99 ms, non-2xx)

    def record(name, result, rows):
        seconds = result["duration_us"] / 1e6
        # Every receipt is a row; the requests in flight when wrk stops may
        # be stored without wrk counting their answers.
        if not result["fresh"] <= rows <= result["fresh"] + args.connections:
            raise SystemExit(f"bench: {name}: {result['fresh']} receipts but {rows} rows in export")
        bad = sum(n for s, n in result["statuses"].items() if s != "200")
        bad += sum(result["errors"].values())
        results.setdefault(name, []).append(
            (result["fresh"] / seconds, result["requests"] / seconds,
             result["latency_us"]["p50"] / 1000, result["latency_us"]["p99"] / 1000, bad))

    def uri_args(name, uri):
        path = os.path.join(args.out, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(uri + "\n")
        return ["--database-file", path]

    def one_collector(name, database_args, r):
        c = Collector(binary, database_args, args.out, f"{name}-{r}")
        res = run_wrk(f"http://127.0.0.1:{c.port}/", args.seconds, args.connections,
                      args.out, f"{name}-{r}")
        c.stop()
        return res

    # Out of the tree: its servers' user must reach it (a clone under /root).
    cluster_dir = tempfile.mkdtemp(prefix="kelvra-bench-patroni-")
    os.chmod(cluster_dir, 0o755)
    cluster = patronifixture.Cluster(os.path.join(cluster_dir, "cluster"))
    with pgfixture.PostgresServer(tcp=True) as pg:
        pg_args = uri_args("pg-database", pg.uri())
        tcp_args = uri_args("pg-tcp-database", pg.uri(tcp=True))
        cluster_args = uri_args("patroni-database", cluster.uri())
        nginx = Nginx(args.out)
        try:
            cluster.start()
            for r in range(1, args.runs + 1):
                print(f"== run {r}/{args.runs}", flush=True)
                # nginx return 200: the ceiling of this machine for this load.
                ports = nginx.start({})
                res = run_wrk(f"http://127.0.0.1:{nginx.plain}/", args.seconds, args.connections,
                              args.out, f"nginx-{r}")
                results.setdefault("nginx `return 200`", []).append(
                    (res["requests"] / (res["duration_us"] / 1e6),
                     res["requests"] / (res["duration_us"] / 1e6),
                     res["latency_us"]["p50"] / 1000, res["latency_us"]["p99"] / 1000, 0))
                nginx.stop()

                # SQLite, one collector, straight.
                db = os.path.join(args.out, f"sqlite-{r}.db")
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(db + suffix):
                        os.unlink(db + suffix)
                c = Collector(binary, ["--database", db], args.out, f"sqlite-{r}")
                res = run_wrk(f"http://127.0.0.1:{c.port}/", args.seconds, args.connections,
                              args.out, f"sqlite-{r}")
                c.stop()
                record("SQLite, 1 collector", res, exported(binary, ["--database", db]))

                # PostgreSQL, one collector, straight.
                pg.sql("DROP TABLE IF EXISTS submissions, schema_version, log_notes", database=pgfixture.DATABASE)
                c = Collector(binary, pg_args, args.out, f"pg1-{r}")
                res = run_wrk(f"http://127.0.0.1:{c.port}/", args.seconds, args.connections,
                              args.out, f"pg1-{r}")
                c.stop()
                record("PostgreSQL, 1 collector", res, exported(binary, pg_args))

                # PostgreSQL, one and two collectors behind nginx.
                for count in (1, 2):
                    pg.sql("TRUNCATE submissions", database=pgfixture.DATABASE)
                    cs = [Collector(binary, pg_args, args.out, f"pg{count}n{i}-{r}")
                          for i in range(count)]
                    ports = nginx.start({"collectors": [c.port for c in cs]})
                    res = run_wrk(f"http://127.0.0.1:{ports['collectors']}/", args.seconds,
                                  args.connections, args.out, f"pg{count}-nginx-{r}")
                    nginx.stop()
                    for c in cs:
                        c.stop()
                    record(f"PostgreSQL, {count} collector{'s' if count > 1 else ''} behind nginx",
                           res, exported(binary, pg_args))

                # A lone PostgreSQL and the cluster with a synchronous
                # standby, both over TCP on loopback, one collector each.
                pg.sql("TRUNCATE submissions", database=pgfixture.DATABASE)
                record("PostgreSQL over TCP, 1 collector", one_collector("pgtcp", tcp_args, r),
                       exported(binary, tcp_args))
                cluster.sql("DROP TABLE IF EXISTS submissions, schema_version, log_notes")
                record("PostgreSQL + synchronous standby (Patroni recipe), 1 collector",
                       one_collector("patroni", cluster_args, r), exported(binary, cluster_args))
        finally:
            nginx.stop()
            cluster.stop()
            shutil.rmtree(cluster_dir, ignore_errors=True)

    print(f"\n{args.connections} keep-alive connections, wrk -t1, {args.seconds} s per load, "
          f"medians of {args.runs} runs, {os.cpu_count()} cores\n")
    print("| load | accepted/s (durable) | requests/s | p50 ms | p99 ms | not 200 |")
    print("|---|---|---|---|---|---|")
    for name, rows in results.items():
        med = [statistics.median(col) for col in zip(*rows)]
        print(f"| {name} | {med[0]:.0f} | {med[1]:.0f} | {med[2]:.2f} | {med[3]:.2f} | "
              f"{max(r[4] for r in rows)} |")


if __name__ == "__main__":
    main()
