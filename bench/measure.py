#!/usr/bin/env python3
"""Per-request cost of wapdeck.cgi beside reference programs that give the same answer.

Whole processes: hyperfine's median wall time (several interleaved rounds, so that a drift of the
machine's speed hits every program alike), system calls counted by strace, and minor page faults
and peak RSS from the kernel's own accounting (wait4). The seccomp filter's installation timed by
itself in fresh processes. Under lighttpd: wrk at 1, 16 and 64 connections. Writes
bench/RESULTS.md.
"""
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import CGI_ENV, parse_wrk, platform_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BENCH = os.path.join(BUILD, "bench")
ROUNDS = 25
SERVED_ROUNDS = 5

# name, path, runs a round, what it is
PROGRAMS = [
    ("wapdeck.cgi", os.path.join(BUILD, "wapdeck.cgi"), 200, "this program, as built (filtered)"),
    ("wapdeck.cgi, no filter", os.path.join(BENCH, "wapdeck_unconfined"), 200,
     "the same, built without the seccomp filter"),
    ("wapdeck.cgi, idle", os.path.join(BENCH, "wapdeck_idle"), 200,
     "the same code, main returns before the request"),
    ("C floor, hardened", os.path.join(BENCH, "floor_hardened"), 200,
     "C, two writes, static-pie with the program's hardening flags"),
    ("C floor, hardened, filtered", os.path.join(BENCH, "floor_hardened_sandbox"), 200,
     "the same, confined first by the program's own filter (same source)"),
    ("C floor, hardened, packed relocations", os.path.join(BENCH, "floor_hardened_relr"), 200,
     "the same, linked with -z pack-relative-relocs as the program is"),
    ("C floor, plain", os.path.join(BENCH, "floor_plain"), 200, "C, two writes, -O2 -static"),
    ("no C library", os.path.join(BENCH, "floor_nolibc"), 200, "raw system calls, -nostdlib"),
    ("wapdeck.cgi, dynamic", os.path.join(BUILD, "tests", "wapdeck_cgi_memcheck"), 100,
     "this program linked dynamically, without the filter"),
]


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def wall_rounds():
    """Each program's median wall time in seconds in each round."""
    rounds = {name: [] for name, *_ in PROGRAMS}
    for round_number in range(ROUNDS):
        order = PROGRAMS if round_number % 2 == 0 else list(reversed(PROGRAMS))
        for name, path, runs, _ in order:
            with tempfile.NamedTemporaryFile(suffix=".json") as export:
                run(["hyperfine", "-N", "--warmup", str(max(10, runs // 10)), "--runs", str(runs),
                     "--export-json", export.name, path], env=CGI_ENV)
                rounds[name].append(json.load(open(export.name))["results"][0]["median"])
    return rounds


def round_ratio(rounds, name, reference):
    """The median of the ratios within a round, where both ran minutes apart at most, so that a
    drift of the machine's speed cancels out."""
    return statistics.median(v / r for v, r in zip(rounds[name], rounds[reference]))


def install_cost(runs=3000):
    """Median and 90th percentile (µs) of installing the filter, and its length in instructions."""
    median, p90 = map(float, run([os.path.join(BENCH, "sandbox_install_cost"), str(runs)]).stdout.split())
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strace", "-e", "trace=seccomp", "-o", out.name, os.path.join(BUILD, "wapdeck.cgi")],
                       env=CGI_ENV, check=True, stdout=subprocess.DEVNULL)
        length = int(re.search(r"\{len=(\d+)", open(out.name).read()).group(1))
    return median, p90, length


def system_calls(path):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["strace", "-f", "-c", "-o", out.name, path], env=CGI_ENV, check=True,
                       stdout=subprocess.DEVNULL)
        total = [line for line in open(out.name) if line.rstrip().endswith("total")][-1]
        return int(total.split()[3])


def accounting(runs=201):
    """Median minor page faults and peak RSS (KiB) of each program, through a launcher small
    enough not to count, the programs taking turns."""
    samples = {name: ([], []) for name, *_ in PROGRAMS}
    for _ in range(runs):
        for name, path, *_ in PROGRAMS:
            minflt, maxrss = run([os.path.join(BUILD, "tests", "rusage"), path], env=CGI_ENV).stdout.split()
            samples[name][0].append(int(minflt))
            samples[name][1].append(int(maxrss))
    return {name: (statistics.median(f), statistics.median(r)) for name, (f, r) in samples.items()}


def lighttpd_rows():
    """Requests per second and latency under lighttpd for the program, the floor and a file.

    All three servers run side by side; each count of connections takes turns between them over
    several rounds, and the medians are kept."""
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    deck = os.path.join(BENCH, "deck.wml")
    targets = [("wapdeck.cgi", os.path.join(BUILD, "wapdeck.cgi"), "/cgi-bin/wapdeck.cgi/main"),
               ("C floor, hardened, filtered", os.path.join(BENCH, "floor_hardened_sandbox"),
                "/cgi-bin/wapdeck.cgi/main"),
               ("the deck as a static file", os.path.join(BUILD, "wapdeck.cgi"), "/deck.wml")]
    servers, urls = [], {}
    try:
        for port, (name, program, path) in enumerate(targets, start=18700):
            folder = os.path.join(work, str(port))
            os.makedirs(folder)
            conf = run(["bash", "-c", '. "$0" && lighttpd_config "$@"',
                        os.path.join(ROOT, "scripts", "servers.sh"), str(port), program,
                        folder]).stdout
            conf = conf.replace(os.path.join(folder, "access.log"), "/dev/null")
            conf += '\nmimetype.assign = (".wml" => "text/vnd.wap.wml")\n'
            shutil.copy(deck, os.path.join(folder, "htdocs", "deck.wml"))
            with open(os.path.join(folder, "lighttpd.conf"), "w") as f:
                f.write(conf)
            servers.append(subprocess.Popen(
                ["/usr/sbin/lighttpd", "-D", "-f", os.path.join(folder, "lighttpd.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True))
            urls[name] = f"http://127.0.0.1:{port}{path}"
            for _ in range(100):
                if subprocess.run(["curl", "-sf", "-o", "/dev/null", urls[name]]).returncode == 0:
                    break
                time.sleep(0.1)
        rows = {}
        for connections in (1, 16, 64):
            threads = min(connections, max(1, (os.cpu_count() or 2) // 2))
            samples = {name: [] for name in urls}
            for _ in range(SERVED_ROUNDS):
                for name, url in urls.items():
                    out = run(["wrk", "-t", str(threads), "-c", str(connections), "-d", "3s",
                               "--latency", url]).stdout
                    samples[name].append(parse_wrk(out))
            floor = samples["C floor, hardened, filtered"]
            for name, runs in samples.items():
                rows[(name, connections)] = {
                    key: statistics.median(r[key] for r in runs) for key in ("rps", "p50", "p99")}
                rows[(name, connections)]["errors"] = sum(r["errors"] for r in runs)
                rows[(name, connections)]["ratio"] = statistics.median(
                    r["rps"] / f["rps"] for r, f in zip(runs, floor))
        return rows
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work)


def main():
    for name, path, *_ in PROGRAMS:
        expected = subprocess.run([PROGRAMS[0][1]], env=CGI_ENV, capture_output=True).stdout
        got = subprocess.run([path], env=CGI_ENV, capture_output=True).stdout
        if got != expected and name != "wapdeck.cgi, idle":
            sys.exit(f"{name} does not give the same answer as wapdeck.cgi")

    # Every program's file freshly in the page cache, read the same way: how a file got there (a
    # linker's writes, or reads) changes how much the kernel maps around each fault.
    for _, path, *_ in PROGRAMS:
        descriptor = os.open(path, os.O_RDONLY)
        os.fsync(descriptor)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        while os.read(descriptor, 1 << 20):
            pass
        os.close(descriptor)
    rounds = wall_rounds()
    kernel = accounting()
    measured = {}
    for name, path, _, what in PROGRAMS:
        faults, rss = kernel[name]
        measured[name] = {"wall": statistics.median(rounds[name]), "ratio": round_ratio(rounds, name, "C floor, hardened"),
                          "calls": system_calls(path), "faults": faults, "rss": rss,
                          "size": os.path.getsize(path), "what": what}
    install_median, install_p90, filter_length = install_cost()
    served = lighttpd_rows()

    me, floor, plain = measured["wapdeck.cgi"], measured["C floor, hardened"], measured["C floor, plain"]
    filtered_floor, unfiltered = measured["C floor, hardened, filtered"], measured["wapdeck.cgi, no filter"]
    over_filtered_floor = round_ratio(rounds, "wapdeck.cgi", "C floor, hardened, filtered")
    filter_cost = round_ratio(rounds, "wapdeck.cgi", "wapdeck.cgi, no filter")
    floor_filter_cost = round_ratio(rounds, "C floor, hardened, filtered", "C floor, hardened")
    lines = [f"Measured {datetime.date.today().isoformat()} on {os.cpu_count()} cores "
             f"({platform_line()}), by `bench/run.sh`.", "",
             "| program | what | median wall | × hardened floor | system calls | minor faults | peak RSS | size |",
             "|---|---|---|---|---|---|---|---|"]
    for name, *_ in PROGRAMS:
        m = measured[name]
        size = f"{m['size'] / 1024:.0f} KiB"
        lines.append(f"| {name} | {m['what']} | {m['wall'] * 1e6:.0f} µs | "
                     f"{m['ratio']:.2f} | {m['calls']} | {m['faults']:.0f} | "
                     f"{m['rss']:.0f} KiB | {size} |")
    lines += ["", f"Installing the seccomp filter ({filter_length} instructions; `prctl` and `seccomp`, the "
              f"table's translation included), timed in each of 3000 fresh processes: median "
              f"{install_median:.0f} µs, 90th percentile {install_p90:.0f} µs. Over the whole process it costs "
              f"the program ×{filter_cost:.3f} and the hardened C floor ×{floor_filter_cost:.3f}."]
    lines += ["", f"Under lighttpd on 127.0.0.1, wrk at each connection count, {SERVED_ROUNDS} rounds of 3 s "
              "taking turns (medians; the ratio is the median of the ratios within a round):", "",
              "| served | connections | requests/s | × filtered floor CGI | p50 | p99 | errors |",
              "|---|---|---|---|---|---|---|"]
    for (name, connections), row in served.items():
        ratio = row["ratio"]
        lines.append(f"| {name} | {connections} | {row['rps']:.0f} | {ratio:.2f} | "
                     f"{row['p50']:.2f} ms | {row['p99']:.2f} ms | {row['errors']} |")
    goals = [
        ("wall time ≤ 1.05 × hardened floor with the same filter", over_filtered_floor <= 1.05,
         f"{over_filtered_floor:.3f}"),
        ("system calls ≤ that floor's + 4", me["calls"] <= filtered_floor["calls"] + 4,
         f"{me['calls']} against {filtered_floor['calls']}"),
        ("the filter's own cost ≤ ×1.10", filter_cost <= 1.10,
         f"{filter_cost:.3f} ({install_median:.0f} µs to install)"),
        ("without the filter, wall time ≤ 1.05 × hardened floor", unfiltered["ratio"] <= 1.05,
         f"{unfiltered['ratio']:.3f} (× plain floor: {unfiltered['ratio'] / plain['ratio']:.3f})"),
        ("peak RSS ≤ 1.2 × hardened floor", me["rss"] <= 1.2 * floor["rss"],
         f"{me['rss'] / floor['rss']:.2f}"),
        ("under lighttpd ≥ 0.95 × filtered floor CGI, no error",
         all(served[("wapdeck.cgi", c)]["ratio"] >= 0.95 and served[("wapdeck.cgi", c)]["errors"] == 0
             for c in (1, 16, 64)),
         ", ".join(f"{served[('wapdeck.cgi', c)]['ratio']:.2f}" for c in (1, 16, 64))),
    ]
    lines += ["", "| goal | met | figure |", "|---|---|---|"]
    lines += [f"| {goal} | {'yes' if met else 'no'} | {figure} |" for goal, met, figure in goals]
    table = "\n".join(lines) + "\n"

    results = os.path.join(ROOT, "bench", "RESULTS.md")
    # The sections the other benches write follow their markers, and stay.
    _, marker, others = open(results).read().partition("<!-- ")
    with open(results, "w") as f:
        f.write("# Per-request cost\n\n" + table + ("\n" + marker + others if marker else ""))
    print(table)


if __name__ == "__main__":
    main()
