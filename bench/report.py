#!/usr/bin/env python3
"""Prints the table of bench/run.sh from the raw results in its directory.

    report.py RESULTS_DIR
"""

import glob
import json
import os
import re
import statistics
import sys

from results import meta, read  # noqa: E402


def gbench_median(out, name):
    data = json.loads(read(os.path.join(out, "gbench.json")))
    for b in data["benchmarks"]:
        if b.get("run_name") == name and b.get("aggregate_name") == "median":
            return b
    raise SystemExit(f"{name}: no median in gbench.json")


def openssl_rate(out):
    rates = []
    for path in sorted(glob.glob(os.path.join(out, "openssl-*.txt"))):
        m = re.search(r"^\+F:\d+:sha256:([0-9.]+)", read(path), re.M)
        if m:
            rates.append(float(m.group(1)))
    if not rates:
        raise SystemExit("no +F line in the openssl speed output")
    return statistics.median(rates), len(rates)


def hyperfine(out, name):
    data = json.loads(read(os.path.join(out, name)))
    return {r["command"]: r for r in data["results"]}


def gnu_time(path):
    text = read(path)

    def field(label):
        m = re.search(r"^\s*" + re.escape(label) + r": (.*)$", text, re.M)
        return m.group(1).strip() if m else None

    return {
        "maxrss_kib": int(field("Maximum resident set size (kbytes)")),
        "user": float(field("User time (seconds)")),
        "sys": float(field("System time (seconds)")),
        "wall": field("Elapsed (wall clock) time (h:mm:ss or m:ss)"),
    }


def peak_mib(out, pattern):
    values = [gnu_time(p)["maxrss_kib"] for p in glob.glob(os.path.join(out, pattern))]
    return statistics.median(values) / 1024 if values else float("nan")


def ld_statistics(out, prefix):
    paths = glob.glob(os.path.join(out, prefix + ".*"))
    if not paths:
        return {}
    text = read(paths[0])
    stats = {}
    for key, label in (("relocations", "number of relocations"),
                       ("from_cache", "number of relocations from cache"),
                       ("relative", "number of relative relocations"),
                       ("final", "final number of relocations"),
                       ("cycles", "total startup time in dynamic loader")):
        m = re.search(r"\s" + re.escape(label) + r": (\d+)", text)
        if m:
            stats[key] = int(m.group(1))
    return stats


def ldd_count(out, name):
    lines = [l for l in read(os.path.join(out, name)).splitlines()
             if l.strip() and "linux-vdso" not in l]
    return len(lines)


def stats_delta(out, name):
    before = json.loads(read(os.path.join(out, f"stats-{name}-before.json")))
    after = json.loads(read(os.path.join(out, f"stats-{name}-after.json")))
    proxy = "redirects" if name == "redirects" else "ok"
    b, a = before[proxy], after[proxy]
    return {
        "connections": a["connections"] - b["connections"],
        "handshakes": a["handshakes_completed"] - b["handshakes_completed"],
        "requests": a["requests"] - b["requests"],
        "lines": a["request_lines"][len(b["request_lines"]):],
    }


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def verdict(ok):
    return "met" if ok else "MISSED"


def median_cpu(out, pattern):
    """The median user + sys seconds of the rusage records matching `pattern`."""
    return statistics.median(
        j["user"] + j["sys"]
        for j in (json.loads(read(p)) for p in glob.glob(os.path.join(out, pattern))))


def wall_time_rows(number, what, a, reference, b, goal):
    """The mean wall time of hyperfine results `a` against `b`, with the
    ratio checked against `goal` (at most), and their medians and minima."""
    ratio = a["mean"] / b["mean"]
    return [
        (number, what, f"{ms(a['mean'])} ± {a['stddev'] * 1000:.2f}",
         f"{reference} {ms(b['mean'])} ± {b['stddev'] * 1000:.2f}",
         f"{ratio:.3f}", f"<= {goal}", verdict(ratio <= goal)),
        ("", "  median / min", f"{ms(a['median'])} / {ms(a['min'])}",
         f"{ms(b['median'])} / {ms(b['min'])}", f"{a['median'] / b['median']:.3f}", "", ""),
    ]


def main():
    out = sys.argv[1]
    m = meta(out)
    rows = []  # (number, what, ours, reference, ratio, goal, verdict)
    notes = []

    # 1. hashing
    sha = gbench_median(out, "BM_Sha256Hex")
    check = gbench_median(out, "BM_CheckFile")
    ossl, ossl_n = openssl_rate(out)
    ours = sha["bytes_per_second"]
    ratio = ours / ossl
    rows.append(("1", "SHA-256 of 200000 B, in process",
                 f"{ours / 1e9:.3f} GB/s", f"openssl speed {ossl / 1e9:.3f} GB/s",
                 f"{ratio:.3f}", ">= 0.95", verdict(ratio >= 0.95)))
    notes.append(f"1: median of 5 repetitions each; checkFile (stat, open, read, hash) on a "
                 f"200000-byte file: {check['real_time'] / 1000:.1f} us wall, "
                 f"{check['bytes_per_second'] / 1e9:.3f} GB/s CPU; openssl speed -evp sha256 "
                 f"-bytes 200000, median of {ossl_n} one-second runs")

    # 2. the checksum run
    hf = hyperfine(out, "checksum.json")
    a, b = hf["kelvra-checksum"], hf["sha256sum"]
    rows += wall_time_rows("2", "checksum run, answer no (wall, mean)", a,
                           "sha256sum", b, 1.0)
    rows.append(("", "  peak memory (max RSS)",
                 f"{peak_mib(out, 'time-checksum-ours-*.txt'):.1f} MiB",
                 f"{peak_mib(out, 'time-checksum-sha256sum-*.txt'):.1f} MiB", "", "", ""))
    lo, ls = ld_statistics(out, "lddebug-checksum-ours"), ld_statistics(
        out, "lddebug-checksum-sha256sum")
    rows.append(("", "  relocations (symbol + relative)",
                 f"{lo.get('relocations')} + {lo.get('relative')}",
                 f"{ls.get('relocations')} + {ls.get('relative')}", "", "", ""))
    rows.append(("", "  dynamic loader start-up",
                 f"{lo.get('cycles', 0) / 1e3:.0f} kcycles",
                 f"{ls.get('cycles', 0) / 1e3:.0f} kcycles", "", "", ""))
    rows.append(("", "  shared objects (ldd, no vdso)",
                 str(ldd_count(out, "ldd-ours.txt")),
                 str(ldd_count(out, "ldd-sha256sum.txt")), "", "", ""))
    notes.append(f"2: hyperfine -N, {len(a['times'])} runs after 30 warm-ups; stdin is "
                 "/dev/null (hyperfine 1.15), end of input, which is no at both questions")

    # 3. checksum and submission
    hf = hyperfine(out, "submission.json")
    a, b = hf["kelvra-checksum"], hf["sha256sum + curl"]
    rows += wall_time_rows("3", "checksum + HTTPS submission (wall, mean)", a,
                           "sha256sum+curl", b, 0.7)
    rows.append(("", "  CPU user + sys (hyperfine mean)",
                 ms(a["user"] + a["system"]), ms(b["user"] + b["system"]),
                 f"{(a['user'] + a['system']) / (b['user'] + b['system']):.3f}", "", ""))
    rows.append(("", "  peak memory (max RSS)",
                 f"{peak_mib(out, 'time-submission-ours-*.txt'):.1f} MiB",
                 f"{peak_mib(out, 'time-submission-pipeline-*.txt'):.1f} MiB", "", "", ""))
    lo = ld_statistics(out, "lddebug-submission-ours")
    rows.append(("", "  relocations at exit (libcurl loaded)",
                 str(lo.get("final")), "", "", "", ""))
    notes.append(f"3: hyperfine in sh with its shell start-up subtracted, "
                 f"{len(a['times'])} runs after 5 warm-ups; answer \"t\\n\" from a file; "
                 "the pipeline is bench/sha256sum_curl.sh sourced into that shell; both go "
                 "through the same loopback CONNECT proxy (Python, TLS ended there, "
                 "Nagle off as on HTTPS servers) and trust the same throwaway CA")

    # 4. waiting
    slow_runs = sorted((json.loads(read(p)) for p in glob.glob(
        os.path.join(out, "rusage-slow-ours-*.json"))), key=lambda j: j["user"] + j["sys"])
    slow = slow_runs[len(slow_runs) // 2]
    slow_curl = json.loads(read(os.path.join(out, "rusage-slow-curl.json")))
    slow_time = gnu_time(os.path.join(out, "time-slow-ours.txt"))
    cpu = slow["user"] + slow["sys"]
    cpu_curl = slow_curl["user"] + slow_curl["sys"]
    rows.append(("4", f"CPU while the reply is held back 30 s (median of {len(slow_runs)})",
                 f"{cpu:.4f} s in {slow['wall']:.1f} s",
                 f"curl -m 30 {cpu_curl:.4f} s", f"{cpu / cpu_curl:.3f}" if cpu_curl else "",
                 "< 0.05 s", verdict(cpu < 0.05)))
    prompt = median_cpu(out, "rusage-prompt-ours-*.json")
    prompt_curl = median_cpu(out, "rusage-prompt-curl-*.json")
    rows.append(("", "  CPU of a prompt exchange (median of 5)",
                 f"{prompt:.4f} s", f"curl {prompt_curl:.4f} s", "", "", ""))
    rows.append(("", "  so the wait itself costs",
                 f"{cpu - prompt:+.4f} s", f"curl {cpu_curl - prompt_curl:+.4f} s", "", "", ""))
    slow_curl_time = gnu_time(os.path.join(out, "time-slow-curl.txt"))
    rows.append(("", "  same under /usr/bin/time -v",
                 f"{slow_time['user'] + slow_time['sys']:.2f} s",
                 f"curl {slow_curl_time['user'] + slow_curl_time['sys']:.2f} s", "", "", ""))
    rows.append(("", "  peak memory (max RSS)",
                 f"{slow_time['maxrss_kib'] / 1024:.1f} MiB",
                 f"curl {slow_curl_time['maxrss_kib'] / 1024:.1f} MiB", "", "", ""))
    last = read(os.path.join(out, "slow-ours-1.out")).strip().splitlines()
    answer = next((l for l in last if l.startswith("Wystąpił błąd")), "(no failure line)")
    spread = ", ".join(f"{j['user'] + j['sys']:.4f}" for j in slow_runs)
    notes.append("4: user+sys from wait4(2) of a posix_spawn'ed child (GNU time rounds to "
                 f"10 ms), runs: {spread} s; the program printed: {answer}")

    # 5. connections and handshakes
    for name, what in (("single", "one POST, 200"), ("redirects", "POST + 5 redirects")):
        d = stats_delta(out, name)
        ok = d["connections"] == 1 and d["handshakes"] == 1
        rows.append(("5" if name == "single" else "", f"connections / TLS handshakes, {what}",
                     f"{d['connections']} / {d['handshakes']} ({d['requests']} requests)",
                     "", "", "1 / 1", verdict(ok)))
    notes.append("5: counted at the proxy: accepted TCP connections and completed TLS "
                 "handshakes during one run; redirect chain 301, 302 (absolute URL), 303, "
                 "307, 308 on the same host")

    print(f"kelvra-checksum benchmarks: {m['cores']} cores ({m['cpu']}), load at start "
          f"{m['load_at_start']}, kernel {m['kernel']}")
    print(f"Release build for the stage ending {m['deadline']} (no contest question is "
          f"asked; same code), server {m['server_url']} reached through the loopback "
          "fixture only")
    print(f"nettle {m['nettle']}, {m['openssl']}, {m['curl']}, {m['hyperfine']}")
    print()
    widths = [max(len(r[i]) for r in rows + [("#", "benchmark", "ours", "reference",
                                               "ratio", "goal", "")]) for i in range(7)]
    header = ("#", "benchmark", "ours", "reference", "ratio", "goal", "")
    for r in [header] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print()
    for n in notes:
        print(n)
    print("A shared 2-core machine is noisy: differences of a few per cent between "
          "runs are noise.")


if __name__ == "__main__":
    main()
