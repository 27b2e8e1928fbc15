#!/usr/bin/env python3
"""What a request costs wapdeck.cgi in this build and in the build before a change.

Repeatable figures first: instructions by callgrind (the programs built without the seccomp filter,
which valgrind cannot run under; the filter adds no user-space instruction to a request), for the
FastCGI responder the difference between serving 3,000 plain requests and serving 1,000, over
2,000, so that what starting and stopping cost drops out; and system calls by strace -f -c (the
programs as built), those of 3,000 requests over 3,000, the median of three runs. Requests go one at a time, on one kept connection
(FCGI_KEEP_CONN, as nginx with fastcgi_keep_conn and Apache send them) or each on a connection of
its own (as lighttpd sends them), with a short set of pairs and, kept, with nginx's 23. For CGI,
one whole process. Then CPU per request beside the hand-written C responder, each driven straight
over one kept connection, the rounds taking turns. Then wrk through nginx (one worker)
to both builds' responders, kept connections and a connection each, taking turns in each round.
Every answer is checked against the CGI program's, and both builds' CGI answers against each other.
Writes the compare section of bench/RESULTS.md.
  bench/compare.py BUILD ROUNDS SECONDS BEFORE_BUILD BEFORE_NAME
The smoke run: the build against itself, few requests, one short round, the table written to
TABLE alone; it shows that the bench runs and produces every row, and measures nothing.
  bench/compare.py --smoke BUILD TABLE
"""
import collections
import datetime
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile

from benchlib import (CGI_ENV, CGI_PAIRS, CLIENT_CPUS, CONNECTIONS, END_OF_ANSWER, NGINX_PAIRS,
                      RESPONDER_CPUS, TICK, check_answer, cpu_list, fcgi_request, listening_socket,
                      nginx_targets, platform_line, publish, spawn, stat_of, stop_all, stdout_of,
                      wrk)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMOKE = sys.argv[1] == "--smoke"
if SMOKE:
    AFTER = BEFORE = os.path.abspath(sys.argv[2])
    BEFORE_NAME, ROUNDS, SECONDS, TABLE = "the same build", 1, 1, os.path.abspath(sys.argv[3])
    FEW, MANY, RUNS, FLOOR_ROUNDS, FLOOR_REQUESTS = 10, 30, 1, 2, 100
    INVOKED = "bench/compare.py --smoke"
else:
    AFTER, BEFORE, BEFORE_NAME = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[4]), sys.argv[5]
    ROUNDS, SECONDS, TABLE = int(sys.argv[2]), int(sys.argv[3]), None
    FEW, MANY, RUNS, FLOOR_ROUNDS, FLOOR_REQUESTS = 1000, 3000, 51, 61, 3000
    INVOKED = f"bench/compare.sh {BEFORE_NAME}"
DECK_FILE = os.path.join(AFTER, "bench", "deck.wml")
WAYS = {"kept connection": True, "a connection each": False}
# The pairs of each request: a short set, and what nginx sends (the kept connection only).
PAIR_SETS = {"5 pairs": CGI_PAIRS, "nginx's 23 pairs": NGINX_PAIRS}
# Under FastCGI the deck's host variables fall back to the process's environment, so a request's
# cost depends on its size: the few variables systemd gives a service, and the caller's.
ENVIRONMENTS = {
    "systemd's, 5 variables": {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "LANG": "C.UTF-8", "INVOCATION_ID": "6d1f0c3e9a8b4c7d2e5f1a0b3c4d5e6f",
                               "JOURNAL_STREAM": "8:41234", "SYSTEMD_EXEC_PID": "4321"},
    f"the caller's, {len(os.environ)} variables": dict(os.environ)}
SERVICE = next(iter(ENVIRONMENTS.values()))


def serve(path, requests, keep, deck, pairs=CGI_PAIRS):
    """Sends plain requests one at a time and checks every answer. With a connection each, the
    next connection is made and its request sent before an answer is read, so that the responder
    (slowed down by callgrind or strace) always finds it waiting, as under load: what it costs
    does not then depend on whether the client or the responder is ahead."""
    def connect():
        connection = socket.socket(socket.AF_UNIX)
        connection.connect(path)
        connection.sendall(fcgi_request(pairs, flags=1 if keep else 0))
        return connection

    waiting = collections.deque([connect()])
    for number in range(requests):
        if not keep and number + 1 < requests:
            waiting.append(connect())
        connection = waiting[0]
        answer = b""
        while not answer.endswith(END_OF_ANSWER) and (chunk := connection.recv(65536)):
            answer += chunk
        if stdout_of(answer) != deck:
            sys.exit("an answer is not the CGI program's")
        if not keep:
            waiting.popleft().close()
        elif number + 1 < requests:
            connection.sendall(fcgi_request(pairs))
    for connection in waiting:
        connection.close()


def responder_run(wrapper, program, requests, keep, deck, env, pairs=CGI_PAIRS):
    """Runs the responder under `wrapper` (its output file is {out}) for `requests` requests and
    returns what the wrapper wrote."""
    work = tempfile.mkdtemp()
    try:
        path, out = os.path.join(work, "responder.sock"), os.path.join(work, "out")
        listener = listening_socket(path)
        with open(os.path.join(work, "log"), "w") as log:
            process = subprocess.Popen([a.format(out=out) for a in wrapper] + [program],
                                       stdin=listener, stdout=log, stderr=log, env=env,
                                       start_new_session=True)
        listener.close()
        serve(path, requests, keep, deck, pairs)
        # strace runs the responder as its child; valgrind runs it in its own process.
        children = open(f"/proc/{process.pid}/task/{process.pid}/children").read().split()
        os.kill(int(children[0]) if children else process.pid, signal.SIGTERM)
        if process.wait(60) != 0:
            sys.exit(f"{program} under {wrapper[0]} ended with {process.returncode}:\n"
                     + open(os.path.join(work, "log")).read())
        return open(out).read()
    finally:
        shutil.rmtree(work)


CALLGRIND = ["valgrind", "--tool=callgrind", "--callgrind-out-file={out}"]
STRACE = ["strace", "-f", "-c", "-o", "{out}"]


def instructions(callgrind_out):
    return int(next(l for l in callgrind_out.splitlines() if l.startswith("summary:")).split()[1])


def system_calls(strace_out):
    """{system call: calls} from strace -c's table."""
    calls = collections.Counter()
    for line in strace_out.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


def cgi_run(wrapper, program):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out")
        subprocess.run([a.format(out=out) for a in wrapper] + [program], env=CGI_ENV, check=True,
                       capture_output=True)
        return open(out).read()


def counts(build, deck):
    """Instructions and system calls per request of one build, each way."""
    program, unfiltered = os.path.join(build, "wapdeck.cgi"), os.path.join(build, "bench",
                                                                             "wapdeck_unconfined")
    figures = {}
    for way, keep in WAYS.items():
        for pairs_name, pairs in PAIR_SETS.items():
            if not keep and pairs is not CGI_PAIRS:
                continue
            for environment, env in ENVIRONMENTS.items():
                few, many = (instructions(responder_run(CALLGRIND, unfiltered, n, keep, deck, env,
                                                        pairs))
                             for n in (FEW, MANY))
                figures[("instructions", f"{way}, {pairs_name}, {environment}")] = \
                    (many - few) / (MANY - FEW)
        # Of three runs, the median, and the range.
        runs = sorted((system_calls(responder_run(STRACE, program, MANY, keep, deck, SERVICE))
                       for _ in range(3)), key=lambda calls: sum(calls.values()))
        figures[("calls by name", way)] = {name: n / MANY for name, n in runs[1].items()}
        figures[("system calls", way)] = sum(runs[1].values()) / MANY
        figures[("range", way)] = [sum(calls.values()) / MANY for calls in (runs[0], runs[2])]
    figures[("instructions", "CGI")] = statistics.median(
        instructions(cgi_run(CALLGRIND, unfiltered)) for _ in range(3))
    calls = system_calls(cgi_run(STRACE, program))
    figures[("system calls", "CGI")] = sum(calls.values())
    figures[("calls by name", "CGI")] = calls
    # Through a launcher small enough not to count, as bench/run.sh measures them.
    usage = [subprocess.run([os.path.join(AFTER, "tests", "rusage"), program], env=CGI_ENV,
                            check=True, capture_output=True, text=True).stdout.split()
             for _ in range(RUNS)]
    figures[("minor faults", "CGI")] = statistics.median(int(u[0]) for u in usage)
    figures[("peak RSS, KiB", "CGI")] = statistics.median(int(u[1]) for u in usage)
    return figures


def schedstat_ns(pid):
    """The time a process has run on a CPU, in nanoseconds (the kernel's own count)."""
    return int(open(f"/proc/{pid}/schedstat").read().split()[0])


def against_floor(deck, rounds, requests):
    """CPU per request of both builds' responders (as built, filtered) and of the hand-written C
    responder (bench/fcgi_floor.c, event loop), each driven straight over one kept connection with
    nginx's pairs, one request in flight, all on one core, so that whatever else runs on a core
    falls on all alike; short rounds taking turns, so that a drift of the machine's speed (others'
    work, the hypervisor) does too. Returns {name: [µs a round]}."""
    work = tempfile.mkdtemp()
    log = open(os.path.join(work, "responders.log"), "w")
    programs = {BEFORE_NAME: os.path.join(BEFORE, "wapdeck.cgi"),
                "this build": os.path.join(AFTER, "wapdeck.cgi"),
                "hand-written C": os.path.join(AFTER, "bench", "fcgi_floor_loop")}
    started, connections = {}, {}
    try:
        core = {min(RESPONDER_CPUS)}
        for name, program in programs.items():
            path, pids = spawn(work, log, name, [program], 1, env=SERVICE)
            started[name] = pids[0]
            os.sched_setaffinity(pids[0], core)
            # The socket listens before the responder starts: the connection waits in its backlog.
            connections[name] = socket.socket(socket.AF_UNIX)
            connections[name].connect(path)
        os.sched_setaffinity(0, CLIENT_CPUS)
        request = fcgi_request(NGINX_PAIRS)
        samples = collections.defaultdict(list)
        for round_number in range(rounds):
            order = list(programs) if round_number % 2 == 0 else list(reversed(programs))
            for name in order:
                connection = connections[name]
                before = schedstat_ns(started[name])
                for _ in range(requests):
                    connection.sendall(request)
                    answer = b""
                    while not answer.endswith(END_OF_ANSWER) and (chunk := connection.recv(65536)):
                        answer += chunk
                after = schedstat_ns(started[name])
                if stdout_of(answer) != deck:
                    sys.exit(f"{name} does not answer with the CGI program's answer")
                samples[name].append((after - before) / requests / 1000)
        for connection in connections.values():
            connection.close()
    finally:
        os.sched_setaffinity(0, set(range(os.cpu_count() or 1)))
        stop_all()
        log.close()
        shutil.rmtree(work)
    return samples


def served():
    """Both builds' responders through one nginx, each way, at each connection count."""
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    log = open(os.path.join(work, "responders.log"), "w")
    started = {}
    try:
        for build_name, build in ((BEFORE_NAME, BEFORE), ("this build", AFTER)):
            for way in WAYS:
                name = f"{build_name}, {way}"
                started[name] = spawn(work, log, name, [os.path.join(build, "wapdeck.cgi")], 1)
        targets = nginx_targets(work, log, started,
                                {name for name in started if name.endswith("kept connection")},
                                DECK_FILE, os.path.join(AFTER, "wapdeck.cgi"), static=False)
        body = open(DECK_FILE, "rb").read()
        for target in targets:
            check_answer(target.name, target.url, body)
            wrk(target.url, 16, 1)  # warm-up
        samples = collections.defaultdict(list)
        for round_number in range(ROUNDS):
            for connections in CONNECTIONS:
                order = targets if round_number % 2 == 0 else list(reversed(targets))
                for target in order:
                    before = sum(stat_of(pid)[1] for pid in target.responder_pids)
                    result = wrk(target.url, connections, SECONDS)
                    after = sum(stat_of(pid)[1] for pid in target.responder_pids)
                    result["cpu"] = (after - before) / TICK / max(1, result["requests"]) * 1e6
                    print(f"{target.name}, {connections}: {result}", file=sys.stderr)
                    samples[(target.name, connections)].append(result)
    finally:
        stop_all()
        log.close()
        errors = open(os.path.join(work, "responders.log")).read()
        shutil.rmtree(work)
    return samples, errors


def main():
    load = os.getloadavg()[0]
    deck = subprocess.run([os.path.join(AFTER, "wapdeck.cgi")], env=CGI_ENV, capture_output=True,
                          check=True).stdout
    old = subprocess.run([os.path.join(BEFORE, "wapdeck.cgi")], env=CGI_ENV, capture_output=True,
                         check=True).stdout
    if old != deck:
        sys.exit(f"the CGI answers of {BEFORE_NAME} and this build differ")
    figures = {BEFORE_NAME: counts(BEFORE, deck), "this build": counts(AFTER, deck)}
    floor = against_floor(deck, FLOOR_ROUNDS, FLOOR_REQUESTS)
    samples, errors = served()
    report(figures, floor, samples, errors, load)


def report(figures, floor, samples, errors, load):
    before, after = figures[BEFORE_NAME], figures["this build"]
    lines = [f"Measured {datetime.date.today().isoformat()} on {os.cpu_count()} cores "
             f"({platform_line()}), by `{INVOKED}`: {BEFORE_NAME} (before) "
             "against this build (after), built alike. The load average (all processes on the "
             f"machine, this run's and others') was {load:.2f} at the start and "
             f"{os.getloadavg()[0]:.2f} at the end. Both builds give the same CGI answer, byte "
             "for byte.", "",
             "Per request, one request at a time: instructions by callgrind (the builds without "
             "the seccomp filter, which valgrind cannot run), for the FastCGI responder "
             f"({MANY:,} requests less {FEW:,}) / {MANY - FEW:,} with the pairs and in the process "
             "environment named; system calls by strace -f -c (as built, systemd's environment), for the "
             f"FastCGI responder those of {MANY:,} requests / {MANY:,}, start and stop included, "
             "the median of three runs and their range; for CGI one whole process (its minor "
             f"faults and peak RSS the median of {RUNS}, as bench/run.sh takes them).", "",
             "| what | way | before | after | after / before |", "|---|---|---|---|---|"]
    for what in ("instructions", "system calls", "minor faults", "peak RSS, KiB"):
        for way in [k[1] for k in after if k[0] == what]:
            b, a = before[(what, way)], after[(what, way)]
            cells = [f"{b:,.1f}", f"{a:,.1f}"]
            if what == "system calls" and way in WAYS:
                cells = [f"{f[(what, way)]:.2f} ({f[('range', way)][0]:.2f} to "
                         f"{f[('range', way)][1]:.2f})" for f in (before, after)]
            lines.append(f"| {what} | {way} | {cells[0]} | {cells[1]} | {a / b:.3f} |")
    differ = [f"| {way} | {name} | {b.get(name, 0):.2f} | {a.get(name, 0):.2f} |"
              for way in list(WAYS) + ["CGI"]
              for b, a in [(before[("calls by name", way)], after[("calls by name", way)])]
              for name in sorted(set(b) | set(a)) if abs(b.get(name, 0) - a.get(name, 0)) >= 0.005]
    lines += ["", "System calls by name, per request, where the two builds differ:", "",
              "| way | system call | before | after |", "|---|---|---|---|", *differ] if differ else [
        "", "System calls by name, per request: the same in both builds (within 0.005)."]
    rounds = len(floor["hand-written C"])
    lines += ["", "CPU per request against the hand-written C responder (`bench/fcgi_floor.c`, event "
              "loop), each driven straight over one kept connection with nginx's 23 pairs, one "
              f"request in flight, {rounds} rounds of 3,000 requests taking turns; the responders "
              f"as built (filtered), all on core {min(RESPONDER_CPUS)}, the client on "
              f"{cpu_list(CLIENT_CPUS)}. CPU is the kernel's run time of the "
              "responder's process (/proc/PID/schedstat), user and system alike: the median of the "
              "rounds, and the ratio the median of the ratios within a round:", "",
              "| responder | CPU per request | × hand-written C |", "|---|---|---|"]
    for name in (BEFORE_NAME, "this build", "hand-written C"):
        ratio = statistics.median(x / c for x, c in zip(floor[name], floor["hand-written C"]))
        lines.append(f"| {name} | {statistics.median(floor[name]):.2f} µs | {ratio:.3f} |")
    lines += ["", f"Through nginx (one worker), wrk on cores {cpu_list(CLIENT_CPUS)}, {ROUNDS} rounds "
              f"of {SECONDS} s taking turns (medians; the ratio is the median of the ratios within "
              "a round; CPU is the responder's utime + stime per request):", "",
              "| way | connections | before, requests/s | after, requests/s | after / before "
              "| before, CPU | after, CPU | errors |", "|---|---|---|---|---|---|---|---|"]
    for way in WAYS:
        for connections in CONNECTIONS:
            b = samples[(f"{BEFORE_NAME}, {way}", connections)]
            a = samples[(f"this build, {way}", connections)]
            ratio = statistics.median(x["rps"] / y["rps"] for x, y in zip(a, b))
            lines.append(
                f"| {way} | {connections} | {statistics.median(r['rps'] for r in b):.0f} | "
                f"{statistics.median(r['rps'] for r in a):.0f} | {ratio:.3f} | "
                f"{statistics.median(r['cpu'] for r in b):.1f} µs | "
                f"{statistics.median(r['cpu'] for r in a):.1f} µs | "
                f"{sum(r['errors'] for r in a + b)} |")
    publish(TABLE or os.path.join(ROOT, "bench", "RESULTS.md"), "compare",
            "A request's cost before and after a change", lines, errors)


if __name__ == "__main__":
    main()
