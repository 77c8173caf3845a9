#!/usr/bin/env python3
"""The client side of bench/collector/lookup_cost.sh, on loopback only.

  cost  --port P --pid PID --sample FILE --count N --kind lookup|page|healthz
        N requests one after another on one kept-alive connection, each for
        a stored checksum of FILE (lookup: GET /log/lookup/<sha256>; page:
        GET /sprawdz?sha256=<sha256>; healthz: GET /healthz, for reference).
        Prints one line COST {json}: the CPU time the collector spent
        meanwhile per request, on its event loop (the main thread, whose id
        is the process's) and on all its threads, and the client's latencies.
  threads --pid PID
        Prints THREADS {json}: nanoseconds on a CPU of every thread of PID,
        to be compared before and after a load.
"""

import argparse
import glob
import http.client
import json
import os
import statistics
import sys
import time

PATHS = {
    "lookup": lambda sha: "/log/lookup/" + sha,
    "page": lambda sha: "/sprawdz?sha256=" + sha,
    "healthz": lambda sha: "/healthz",
}


def thread_cpu_ns(pid):
    """{tid: nanoseconds on a CPU} of every thread of `pid`."""
    times = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "schedstat")) as f:
                times[int(os.path.basename(task))] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            with open(os.path.join(task, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
            times[int(os.path.basename(task))] = ticks * 10**9 // os.sysconf("SC_CLK_TCK")
    return times


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def latencies(values):
    us = [v * 1e6 for v in values]
    return {"p50_us": round(percentile(us, 50), 1), "p99_us": round(percentile(us, 99), 1),
            "max_us": round(max(us), 1), "mean_us": round(statistics.fmean(us), 1)}


def request(conn, path):
    conn.request("GET", path)
    resp = conn.getresponse()
    resp.read()
    return resp.status


def cost(args, sample):
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=10)
    path = PATHS[args.kind]
    for sha in sample[:50]:  # the connection open and warm
        request(conn, path(sha))
    statuses, took = {}, []
    before = thread_cpu_ns(args.pid)
    for i in range(args.count):
        start = time.perf_counter()
        status = request(conn, path(sample[i % len(sample)]))
        took.append(time.perf_counter() - start)
        statuses[status] = statuses.get(status, 0) + 1
    after = thread_cpu_ns(args.pid)
    conn.close()
    spent = {tid: after[tid] - before.get(tid, 0) for tid in after}
    return {"kind": args.kind, "requests": args.count, "statuses": statuses,
            "event_loop_us_per_request": round(spent[args.pid] / 1000 / args.count, 2),
            "all_threads_us_per_request": round(sum(spent.values()) / 1000 / args.count, 2),
            **latencies(took)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=("cost", "threads"))
    parser.add_argument("--port", type=int)
    parser.add_argument("--sample")
    parser.add_argument("--kind", choices=tuple(PATHS), default="lookup")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()
    if args.mode == "threads":
        print("THREADS " + json.dumps(thread_cpu_ns(args.pid)))
        return
    if args.port is None or args.sample is None or args.pid is None:
        sys.exit("lookup_client: cost needs --port, --pid and --sample")
    with open(args.sample) as f:
        sample = [line.strip() for line in f if line.strip()]
    if not sample:
        sys.exit("lookup_client: the sample of checksums is empty")
    print("COST " + json.dumps(cost(args, sample)))


if __name__ == "__main__":
    main()
