#!/usr/bin/env python3
"""Prints the table of bench/collector/run.sh from the raw results in its
directory: medians over the runs, each figure beside its reference.

    report.py RESULTS_DIR
"""

import glob
import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from results import meta, read  # noqa: E402


def runs_of(out, prefix, suffix):
    """Paths $out/<prefix>-<n><suffix>, in order of n."""
    found = glob.glob(os.path.join(out, f"{prefix}-[0-9]*{suffix}"))
    return sorted(found, key=lambda p: int(re.search(r"-(\d+)" + re.escape(suffix) + "$", p)[1]))


def wrk_result(path):
    m = re.search(r"^WRK_RESULT (\{.*\})$", read(path), re.M)
    if not m:
        raise SystemExit(f"{path}: no WRK_RESULT line")
    r = json.loads(m[1])
    r["seconds"] = r["duration_us"] / 1e6
    r["rate"] = r["requests"] / r["seconds"]
    r["accepted_rate"] = r["fresh"] / r["seconds"]
    r["errors_total"] = sum(r["errors"].values())
    r["non200"] = sum(n for s, n in r["statuses"].items() if s != "200")
    return r


def number(path):
    return int(read(path).strip())


def fsyncs(path):
    """fsync + fdatasync calls counted by perf stat -x,; None when perf
    could not count them (no access to the system-call tracepoints)."""
    counts = []
    for line in read(path).splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_f") and fields[0].isdigit():
            counts.append(int(fields[0]))
    return sum(counts) if len(counts) == 2 else None


def status_kib(path, field):
    m = re.search(rf"^{field}:\s+(\d+) kB", read(path), re.M)
    return int(m[1]) if m else 0


def h2load(path):
    text = read(path)
    m = re.search(r"finished in ([0-9.]+)(m?s)", text)
    wall = float(m[1]) / (1000 if m[2] == "ms" else 1)
    req = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                    r"(\d+) failed, (\d+) errored, (\d+) timeout", text)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    return {"wall": wall, "succeeded": int(req[4]), "failed": int(req[5]),
            "errored": int(req[6]), "timeout": int(req[7]), "2xx": int(codes[1]),
            "other": int(codes[2]) + int(codes[3]) + int(codes[4])}


def io_field(path, field):
    if not os.path.exists(path):
        return None
    m = re.search(rf"^{field}: (\d+)$", read(path), re.M)
    return int(m[1]) if m else None


def med(values):
    return statistics.median(values) if values else float("nan")


def cpu_seconds(out, name, ticks):
    return (number(os.path.join(out, f"{name}.cpu-end")) -
            number(os.path.join(out, f"{name}.cpu-start"))) / ticks


def verdict(met):
    return "met" if met else "missed"


def load_rows(out, ticks, cores):
    """Rows of benchmarks 1-5 and the figures of load 1 (medians over the runs)."""
    rows = []

    def load(prefix, reference):
        ours = [wrk_result(p) for p in runs_of(out, prefix, ".wrk")]
        ref = [wrk_result(p) for p in runs_of(out, reference, ".wrk")] if reference else []
        names = [os.path.basename(p)[:-4] for p in runs_of(out, prefix, ".wrk")]
        stored = [number(os.path.join(out, f"{n}.rows")) for n in names]
        syncs = [fsyncs(os.path.join(out, f"{n}.fsyncs")) for n in names]
        peaks = [status_kib(os.path.join(out, f"{n}.status"), "VmHWM") for n in names]
        # Bytes the collector wrote (write and pwrite: the log, the
        # WAL, the checkpoints), per accepted submission.
        written = [io_field(os.path.join(out, f"{n}.io"), "wchar") for n in names]
        lost = sum(max(0, r["fresh"] - s) for r, s in zip(ours, stored))
        return {
            "ours": ours, "ref": ref, "stored": stored, "lost": lost,
            "rate": med([r["accepted_rate"] for r in ours]),
            "ref_rate": med([r["rate"] for r in ref]),
            "p99": med([r["latency_us"]["p99"] / 1000 for r in ours]),
            "ref_p99": med([r["latency_us"]["p99"] / 1000 for r in ref]),
            "bad": sum(r["errors_total"] + r["non200"] for r in ours),
            "ref_bad": sum(r["errors_total"] + r["non200"] for r in ref),
            "per1000": med([1000 * s / r["fresh"] for s, r in zip(syncs, ours)
                            if r["fresh"] and s is not None]),
            "peak_mib": med(peaks) / 1024,
            "bytes_per": med([w / r["fresh"] for w, r in zip(written, ours)
                              if w is not None and r["fresh"]]),
            "cpu": med([cpu_seconds(out, n, ticks) / r["seconds"] / cores
                        for n, r in zip(names, ours)]),
            "runs": len(ours),
        }

    # 1. 50 connections
    l50 = load("c50", "n50")
    ratio = l50["rate"] / l50["ref_rate"]
    rows.append(("1", "accepted submissions/s, 50 keep-alive connections (wrk)",
                 f"{l50['rate']:.0f}/s", f"nginx `return 200` {l50['ref_rate']:.0f}/s",
                 f"{ratio:.2f}",
                 f"≥ 0.5, {verdict(ratio >= 0.5)} (≥ 0.7, {verdict(ratio >= 0.7)})"))
    rows.append(("", "p99 latency, same load", f"{l50['p99']:.2f} ms",
                 f"nginx {l50['ref_p99']:.2f} ms", "", f"≤ 10 ms, {verdict(l50['p99'] <= 10)}"))
    ok50 = l50["bad"] == 0 and l50["lost"] == 0
    rows.append(("", "answers not 200 or errors; accepted but not in `export`",
                 f"{l50['bad']}; {l50['lost']}", f"nginx {l50['ref_bad']}; -", "",
                 f"0; 0, {verdict(ok50)}"))
    # 2. 1000 connections
    l1k = load("c1000", "n1000")
    ratio1k = l1k["rate"] / l1k["ref_rate"]
    rows.append(("2", "accepted submissions/s, 1000 keep-alive connections",
                 f"{l1k['rate']:.0f}/s", f"nginx {l1k['ref_rate']:.0f}/s", f"{ratio1k:.2f}", ""))
    rows.append(("", "p99 latency, same load", f"{l1k['p99']:.2f} ms",
                 f"nginx {l1k['ref_p99']:.2f} ms", "", "reported"))
    ok1k = l1k["bad"] == 0 and l1k["lost"] == 0
    rows.append(("", "errors or refused connections, answers not 200; not in `export`",
                 f"{l1k['bad']}; {l1k['lost']}", f"nginx {l1k['ref_bad']}", "",
                 f"0; 0, {verdict(ok1k)}"))
    rows.append(("", "collector's peak memory (VmHWM) at 1000 connections",
                 f"{l1k['peak_mib']:.1f} MiB", f"at 50: {l50['peak_mib']:.1f} MiB", "", "reported"))
    # 3. surge
    surge = [h2load(p) for p in runs_of(out, "surge", ".h2load")]
    tls = [h2load(p) for p in runs_of(out, "tls", ".h2load")]
    names = [os.path.basename(p)[:-7] for p in runs_of(out, "surge", ".h2load")]
    surge_rows = [number(os.path.join(out, f"{n}.rows")) for n in names]
    surge_cpu = [cpu_seconds(out, n, ticks) for n in names]
    surge_nginx = [number(os.path.join(out, f"{n}.nginx-ticks")) / ticks for n in names]
    surge_syncs = [fsyncs(os.path.join(out, f"{n}.fsyncs")) for n in names]
    wall, ref_wall = med([s["wall"] for s in surge]), med([s["wall"] for s in tls])
    all_ok = all(s["2xx"] == 2000 for s in surge) and all(r == 2000 for r in surge_rows)
    rows.append(("3", "surge: 2000 new TLS connections (HTTP/2), one POST each, wall time",
                 f"{wall:.2f} s", f"nginx `return 200` over TLS {ref_wall:.2f} s",
                 f"{ref_wall / wall:.2f}", "reported"))
    rows.append(("", "answered 200 / rows stored (per run)",
                 " ".join(f"{s['2xx']}/{r}" for s, r in zip(surge, surge_rows)),
                 "nginx " + " ".join(str(t["2xx"]) for t in tls), "",
                 f"2000/2000, {verdict(all_ok)}"))
    overflows = [number(p) for p in runs_of(out, "surge", ".overflows")]
    ref_overflows = [number(p) for p in runs_of(out, "tls", ".overflows")]
    rows.append(("", "connections dropped by a full listen queue (per run)",
                 " ".join(map(str, overflows)), "nginx " + " ".join(map(str, ref_overflows)),
                 "", "reported"))
    cpu_share = med([c / (s["wall"] * cores) for c, s in zip(surge_cpu, surge)])
    nginx_share = med([c / (s["wall"] * cores) for c, s in zip(surge_nginx, surge)])
    rows.append(("", "collector's share of the CPU during the surge",
                 f"{100 * cpu_share:.1f} % ({med(surge_cpu):.2f} s)",
                 f"nginx {100 * nginx_share:.1f} % ({med(surge_nginx):.2f} s)", "", "reported"))
    # 4. bad clients
    bad = load("bad", None)
    bad_ratio = bad["p99"] / l50["p99"]
    rows.append(("4", "p99 beside 350 bad clients / quiet p99 (load 1)",
                 f"{bad['p99']:.2f} ms", f"quiet {l50['p99']:.2f} ms", f"{bad_ratio:.2f}",
                 f"≤ 3, {verdict(bad_ratio <= 3)}"))
    okbad = bad["bad"] == 0 and bad["lost"] == 0
    rows.append(("", "good answers not 200 or errors; not in `export`",
                 f"{bad['bad']}; {bad['lost']}", "", "", f"0; 0, {verdict(okbad)}"))
    rows.append(("", "accepted submissions/s beside the bad clients", f"{bad['rate']:.0f}/s",
                 f"quiet {l50['rate']:.0f}/s", f"{bad['rate'] / l50['rate']:.2f}", ""))
    # 5. fsyncs
    per1000 = (f"{l50['per1000']:.1f} / {l1k['per1000']:.1f} / "
               f"{med([1000 * s / 2000 for s in surge_syncs if s is not None]):.1f} / "
               f"{bad['per1000']:.1f}")
    if "nan" in per1000:
        per1000 += " (nan: perf could not count the calls)"
    rows.append(("5", "fsyncs per 1000 accepted: 50 / 1000 connections / surge / bad clients",
                 per1000,
                 "one per request: 1000", "", "group commit"))
    rows.append(("", "bytes written per accepted submission: loads 1 / 2 / 4",
                 f"{l50['bytes_per']:.0f} / {l1k['bytes_per']:.0f} / {bad['bytes_per']:.0f}",
                 "", "", "reported"))
    return rows, l50


def metric(path, name):
    """The value of sample `name` (no labels) on a saved metrics page."""
    if not os.path.exists(path):
        return None
    m = re.search(rf"^{name} ([0-9.eE+-]+)$", read(path), re.M)
    return float(m[1]) if m else None


def short_count(n):
    if n >= 1_000_000:
        return f"{n / 1e6:.2f}M"
    if n >= 10_000:
        return f"{n / 1000:.0f}k"
    return str(n)


def growth_round(out, name):
    """A measured round of benchmark 6: wrk's figures, the rows before it,
    and what the process wrote and committed between the two snapshots."""
    stem = os.path.join(out, f"growth-{name}")
    if not os.path.exists(stem + ".wrk"):
        return None
    r = wrk_result(stem + ".wrk")
    r["rows_before"] = number(stem + ".rows-before")
    for field in ("write_bytes", "wchar"):
        before, after = io_field(stem + ".before.io", field), io_field(stem + ".after.io", field)
        r[field + "_per"] = ((after - before) / r["fresh"]
                             if before is not None and after is not None and r["fresh"]
                             else float("nan"))
    batch = "kelvra_collector_commit_batch_size"
    sums = [metric(f"{stem}.{when}.metrics", batch + "_sum") for when in ("before", "after")]
    counts = [metric(f"{stem}.{when}.metrics", batch + "_count") for when in ("before", "after")]
    r["batch"] = (None if None in sums + counts or counts[1] == counts[0]
                  else (sums[1] - sums[0]) / (counts[1] - counts[0]))
    return r


def growth_rows(out):
    """Rows and notes of benchmark 6, the rate as the stage fills (one run)."""
    rows, notes = [], []
    failed = os.path.join(out, "growth.failed")
    rounds = {n: growth_round(out, n) for n in ("empty", "fifth", "full")}
    if os.path.exists(failed):
        rows.append(("6", "the rate as the stage fills", "failed: " + read(failed).strip(),
                     "", "", "missed"))
        for name, r in rounds.items():
            if r:
                notes.append(f"benchmark 6, round {name} at {r['rows_before']} rows: "
                             f"{r['accepted_rate']:.0f}/s, p99 {r['latency_us']['p99'] / 1000:.2f} ms")
        return rows, notes
    if not all(rounds.values()):
        return rows, notes
    empty, fifth, full = rounds["empty"], rounds["fifth"], rounds["full"]
    at_fifth, at_full = short_count(fifth["rows_before"]), short_count(full["rows_before"])
    ratio = full["accepted_rate"] / empty["accepted_rate"]
    rows.append(("6", f"accepted submissions/s at {at_full} rows / on an empty database, "
                      "50 keep-alive connections",
                 f"{full['accepted_rate']:.0f}/s",
                 f"empty {empty['accepted_rate']:.0f}/s; at {at_fifth} rows "
                 f"{fifth['accepted_rate']:.0f}/s",
                 f"{ratio:.2f}", f"≥ 0.8, {verdict(ratio >= 0.8)}"))
    rows.append(("", f"p99 latency: empty / {at_fifth} / {at_full} rows",
                 " / ".join(f"{r['latency_us']['p99'] / 1000:.2f}" for r in rounds.values()) + " ms",
                 "", "", "reported"))
    per = fifth["write_bytes_per"]
    rows.append(("", f"bytes written per accepted submission (write_bytes) at {at_fifth} rows",
                 f"{per:.0f} B",
                 f"empty {empty['write_bytes_per']:.0f} B; at {at_full} rows "
                 f"{full['write_bytes_per']:.0f} B", "", f"≤ 1024 B, {verdict(per <= 1024)}"))
    answered = number(os.path.join(out, "growth.answered"))
    exported = number(os.path.join(out, "growth.rows"))
    bad = sum(r["errors_total"] + r["non200"] for r in rounds.values())
    lost = max(0, answered - exported)
    rows.append(("", "answers not 200 or errors in the measured rounds; "
                     "accepted but not in `export`",
                 f"{bad}; {lost}", "", "", f"0; 0, {verdict(bad == 0 and lost == 0)}"))
    peak = status_kib(os.path.join(out, "growth.status"), "VmHWM") / 1024
    restart_peak = status_kib(os.path.join(out, "growth-restart.status"), "VmHWM") / 1024
    rows.append(("", f"collector's peak memory (VmHWM) after filling to "
                     f"{short_count(answered)} rows",
                 f"{peak:.1f} MiB", f"a new process on that file, started: {restart_peak:.1f} MiB",
                 "", "reported"))
    startup = number(os.path.join(out, "growth-restart.startup-ms")) / 1000
    first = number(os.path.join(out, "growth-start.startup-ms")) / 1000
    rows.append(("", f"start-up on the {short_count(answered)}-row database until "
                     "/healthz answers ok",
                 f"{startup:.2f} s", f"on a new file {first:.2f} s", "", "reported"))
    batches = [r["batch"] for r in rounds.values()]
    if None not in batches:
        rows.append(("", f"submissions per batch commit: empty / {at_fifth} / {at_full} rows",
                     " / ".join(f"{b:.1f}" for b in batches), "", "", "reported"))
    fill_seconds, fill_rounds = (int(v) for v in read(os.path.join(out, "growth.fill")).split())
    sizes = {}
    for line in read(os.path.join(out, "growth.files")).splitlines():
        fields = line.split()
        if len(fields) >= 9:
            sizes[os.path.basename(fields[-1])] = int(fields[4])
    notes.append(f"benchmark 6 (one run, measured rounds of {empty['seconds']:.0f} s): "
                 f"{answered} answers 2xx, {exported} rows in `export`"
                 + (f" ({exported - answered} more: requests in flight when a wrk round ended)"
                    if exported > answered else "")
                 + f"; filled in "
                 f"{fill_rounds} wrk rounds, {fill_seconds} s; files at the end: "
                 + ", ".join(f"{n} {s / 1e6:.1f} MB" for n, s in sorted(sizes.items())))
    notes.append("benchmark 6, bytes passed to write calls (wchar) per accepted submission: "
                 + " / ".join(f"{r['wchar_per']:.0f}" for r in rounds.values())
                 + f" (empty / {at_fifth} / {at_full} rows)")
    if full["rows_before"] < 1_000_000 or fifth["rows_before"] < 200_000:
        notes.append("benchmark 6 filled less than 200000 / 1000000 rows (BENCH_GROWTH_ROWS): "
                     "its goals are meant for those sizes")
    return rows, notes


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    m = meta(out)
    ticks = os.sysconf("SC_CLK_TCK")
    cores = int(m["cores"])
    rows = []
    l50 = None
    if runs_of(out, "c50", ".wrk"):
        rows, l50 = load_rows(out, ticks, cores)
    grown, notes = growth_rows(out)
    rows += grown

    print(f"{m['date']}, {m['cores']} cores ({m['cpu']}), {m['memory']}, kernel {m['kernel']}, "
          f"database on {m['filesystem']} (one 4 KiB write + fdatasync: {m['fdatasync_ms']} ms), "
          f"load at start {m['load_at_start']}; {m['nginx']}, {m['wrk']}, {m['h2load']}, "
          f"SQLite {m['sqlite']}; "
          + (f"medians of {m['runs']} runs of {m['seconds']} s" if l50 else "benchmark 6 alone")
          + ("" if m.get("growth", "0") == "0" else f"; benchmark 6 once, rounds of {m['seconds']} s"))
    print()
    print("| # | benchmark | collector | reference | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    if l50:
        print(f"collector CPU use under load 1: {100 * l50['cpu']:.0f} % of {cores} cores")
    for line in notes:
        print(line)
    for name, what in (("profile-pid.txt", "threads"), ("profile-dso.txt", "objects"),
                       ("profile-dso-symbol.txt", "functions")):
        path = os.path.join(out, name)
        if os.path.exists(path):
            print(f"\nwhere the collector's CPU time goes under load 1, by {what} (perf):")
            lines = [" ".join(l.split()) for l in read(path).splitlines()]
            if what == "threads":
                # The main thread (the lowest id) runs the event loop; the
                # other one is the writer of the group commit.
                ids = sorted(int(l.split()[1].split(":")[0]) for l in lines)
                lines = [l + ("  (event loop)" if int(l.split()[1].split(":")[0]) == ids[0]
                              else "  (writer)") for l in lines]
            print("\n".join("    " + l for l in lines[:25]))


if __name__ == "__main__":
    main()
