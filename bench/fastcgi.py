#!/usr/bin/env python3
"""wapdeck.cgi as a FastCGI responder beside the other ways to serve the same deck.

Under nginx (one worker) and lighttpd, on 127.0.0.1, wrk at 1, 16 and 64 connections: the deck as
a static file, the program as CGI, wapdeck.cgi as a FastCGI responder in one process and in as
many as the machine has cores, and hand-written responders (raw records, libfcgi). Every target of a server takes its turn in each round; medians over the rounds, ratios
within a round. CPU per request is utime + stime of the responder's processes from /proc over the
requests of a run. RSS of a fresh one-process wapdeck.cgi after 1,000 and 1,000,000 requests sent
straight to its socket. Writes the FastCGI section of bench/RESULTS.md.
  bench/fastcgi.py BUILD [ROUNDS] [SECONDS]
"""
import datetime
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

from benchlib import (CLIENT_CPUS, CONNECTIONS, CORES, RESPONDER_CPUS, SERVER_CPUS, TICK, URL_PATH,
                      END_OF_ANSWER, Target, check_answer, cpu_list, descendants, fcgi_request,
                      listening_socket, nginx_targets, pin, platform_line, publish, spawn, start,
                      stdout_of, stop_all, wait_for, wrk)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
BENCH = os.path.join(BUILD, "bench")
PROGRAM = os.path.join(BUILD, "wapdeck.cgi")
DECK = open(os.path.join(BENCH, "deck.wml"), "rb").read()

def responders(work, log):
    """Starts every responder nginx reaches on a socket; returns {name: (socket, pids)}."""
    plan = [("wapdeck.cgi ×1", [PROGRAM], 1, None),
            (f"wapdeck.cgi ×{CORES}", [PROGRAM], 1, {"WAPDECK_WORKERS": str(CORES)}),
            ("raw records, event loop ×1", [os.path.join(BENCH, "fcgi_floor_loop")], 1, None),
            ("libfcgi ×1", [os.path.join(BENCH, "fcgi_libfcgi")], 1, None),
            (f"libfcgi ×{CORES}", [os.path.join(BENCH, "fcgi_libfcgi")], CORES, None),
            # Its own processes: the connections nginx keeps hold every one of them.
            (f"libfcgi ×{CORES}, kept connections", [os.path.join(BENCH, "fcgi_libfcgi")], CORES,
             None),
            (f"CGI through fcgiwrap ×{CORES}", ["/usr/sbin/fcgiwrap"], CORES, None)]
    return {name: spawn(work, log, name, command, count, env) for name, command, count, env in plan}


def lighttpd_targets(work, log):
    """One lighttpd per target, as the CGI bench runs them: lighttpd starts the responders itself
    (bin-path, max-procs); mod_cgi for the CGI."""
    plan = [("the deck as a static file", None, 0),
            ("CGI (mod_cgi)", "cgi", 0),
            ("wapdeck.cgi ×1", PROGRAM, 1),
            (f"wapdeck.cgi ×{CORES}", PROGRAM, CORES),
            ("raw records, blocking ×1", os.path.join(BENCH, "fcgi_floor_blocking"), 1),
            ("libfcgi ×1", os.path.join(BENCH, "fcgi_libfcgi"), 1),
            (f"libfcgi ×{CORES}", os.path.join(BENCH, "fcgi_libfcgi"), CORES)]
    targets = []
    for port, (name, program, count) in enumerate(plan, start=18900):
        folder = os.path.join(work, f"lighttpd-{port}")
        htdocs = os.path.join(folder, "htdocs")
        os.makedirs(htdocs)
        shutil.copy(os.path.join(BENCH, "deck.wml"), htdocs)
        conf = [f'server.document-root = "{htdocs}"', 'server.bind = "127.0.0.1"',
                f"server.port = {port}", f'server.errorlog = "{folder}/error.log"',
                'mimetype.assign = (".wml" => "text/vnd.wap.wml")']
        url = f"http://127.0.0.1:{port}{URL_PATH}"
        if program is None:
            url = f"http://127.0.0.1:{port}/deck.wml"
        elif program == "cgi":
            conf.append(run(["bash", "-c", '. "$0" && lighttpd_config "$@"',
                             os.path.join(ROOT, "scripts", "servers.sh"), str(port),
                             PROGRAM, folder]).split("server.modules = (\"mod_accesslog\")", 1)[1]
                        .split("\n", 2)[2])
        else:
            conf += ['server.modules += ("mod_fastcgi")',
                     f'fastcgi.server = ("/cgi-bin/wapdeck.cgi" => (("socket" => "{folder}/fcgi.sock", '
                     f'"bin-path" => "{program}", "max-procs" => {count}, "check-local" => "disable")))']
        with open(os.path.join(folder, "lighttpd.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        server = start(["/usr/sbin/lighttpd", "-D", "-f", os.path.join(folder, "lighttpd.conf")], log,
                       SERVER_CPUS)
        wait_for(url)
        # The responders it started inherited its core; they belong on the responders' cores.
        pin(descendants([server.pid]) - {server.pid}, RESPONDER_CPUS)
        targets.append(Target(name, url, [], server.pid, program is not None))
    return targets


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def measure(targets, static, floor):
    """Each target at each connection count, taking turns within a round."""
    for target in targets:
        check_answer(target.name, target.url, DECK)
        wrk(target.url, 16, 1)  # warm-up
    samples = {(t.name, c): [] for t in targets for c in CONNECTIONS}
    for round_number in range(ROUNDS):
        for connections in CONNECTIONS:
            order = targets if round_number % 2 == 0 else list(reversed(targets))
            for target in order:
                before = target.cpu()
                result = wrk(target.url, connections, SECONDS)
                after = target.cpu()
                served = result["requests"] or float("nan")  # a run that stalled throughout
                result["cpu"] = (after[0] - before[0]) / TICK / served * 1e6
                result["server_cpu"] = (after[1] - before[1]) / TICK / served * 1e6
                print(f"{target.name}, {connections}: {result}", file=sys.stderr)
                samples[(target.name, connections)].append(result)
    rows = {}
    for (name, connections), runs in samples.items():
        row = {key: statistics.median(r[key] for r in runs)
               for key in ("rps", "p50", "p99", "cpu", "server_cpu")}
        row["errors"] = sum(r["errors"] for r in runs)
        row["static"] = within_rounds(samples, name, static, connections)
        row["floor"] = within_rounds(samples, name, floor, connections)
        rows[(name, connections)] = row
    return rows, samples


def within_rounds(samples, name, reference, connections):
    """The median over the rounds of name's requests/s over reference's in the same round."""
    return statistics.median(r["rps"] / f["rps"] if f["rps"] else float("inf") for r, f in
                             zip(samples[(name, connections)], samples[(reference, connections)]))


def rss_after(counts):
    """RSS (KiB) of a fresh one-process wapdeck.cgi after each count of requests, sent straight to
    its socket in pipelined batches over kept connections, a new connection every 1,000
    requests; every answer is checked against the first, byte for byte."""
    work = tempfile.mkdtemp()
    path = os.path.join(work, "rss.sock")
    listener = listening_socket(path)
    with open(os.path.join(work, "log"), "w") as log:
        responder = start([PROGRAM], log, RESPONDER_CPUS, stdin=listener.fileno())
    listener.close()
    request = fcgi_request()
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(path)
    connection.sendall(request)
    answer = b""
    while not answer.endswith(END_OF_ANSWER):
        answer += connection.recv(65536)
    connection.close()
    expected_cgi = subprocess.run([PROGRAM], env={"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
                                                  "SERVER_PROTOCOL": "HTTP/1.1", "PATH_INFO": "/main",
                                                  "SCRIPT_NAME": "/cgi-bin/wapdeck.cgi"},
                                  capture_output=True).stdout
    if stdout_of(answer) != expected_cgi:
        sys.exit("the FastCGI answer differs from the CGI answer")
    def serve(count):
        while count > 0:
            on_connection = min(1000, count)
            connection = socket.socket(socket.AF_UNIX)
            connection.connect(path)
            for at in range(0, on_connection, 100):
                batch = min(100, on_connection - at)
                connection.sendall(request * batch)
                wanted, got = len(answer) * batch, bytearray()
                while len(got) < wanted:
                    chunk = connection.recv(wanted - len(got))
                    if not chunk:
                        sys.exit("the responder closed a kept connection")
                    got += chunk
                if got != answer * batch:
                    sys.exit("an answer differs from the first")
            connection.close()
            count -= on_connection

    served, rss = 1, {}
    try:
        for count in counts:
            serve(count - served)
            served = count
            rss[count] = int(re.search(r"VmRSS:\s+(\d+)",
                                       open(f"/proc/{responder.pid}/status").read()).group(1))
    finally:
        responder.terminate()
        responder.wait()
        shutil.rmtree(work)
    return rss


def machine_time():
    """The machine's CPU time so far, in ticks: (all, steal)."""
    fields = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return sum(fields[:8]), fields[7]


def main():
    machine = machine_time()
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    log = open(os.path.join(work, "responders.log"), "w")
    try:
        started = responders(work, log)
        served = {}
        # The event-loop responders keep their connections; those that serve one connection at
        # a time get a new one per request (kept, they stall), and are shown kept once,
        # libfcgi's, to show the stall.
        nginx = nginx_targets(work, log, started, {
            "wapdeck.cgi ×1", f"wapdeck.cgi ×{CORES}", "raw records, event loop ×1",
            f"libfcgi ×{CORES}, kept connections"}, os.path.join(BENCH, "deck.wml"), PROGRAM)
        served["nginx"] = measure(nginx, "the deck as a static file", "raw records, event loop ×1")
        lighttpd = lighttpd_targets(work, log)
        served["lighttpd"] = measure(lighttpd, "the deck as a static file", "raw records, blocking ×1")
        order = {server: [t.name for t in targets] for server, targets in
                 (("nginx", nginx), ("lighttpd", lighttpd))}
    finally:
        stop_all()
        log.close()
        errors = open(os.path.join(work, "responders.log")).read()
        shutil.rmtree(work)
    total, steal = (after - before for after, before in zip(machine_time(), machine))
    noise = (f"While it ran the load average was {os.getloadavg()[1]:.1f} (others work on this "
             f"machine too) and the hypervisor took {100 * steal / total:.0f} % of the CPU time "
             "(steal).")
    rss = rss_after((1000, 1000000))
    with open(os.path.join(BENCH, "fastcgi-samples.json"), "w") as f:
        json.dump({"served": {server: [[list(k), v] for k, v in samples.items()]
                              for server, (_, samples) in served.items()},
                   "order": order, "rss": rss, "log": errors, "noise": noise}, f)
    report(served, order, rss, errors, noise)


def report(served, order, rss, log, noise):
    n = CORES
    (ng, ng_samples), (lt, lt_samples) = served["nginx"], served["lighttpd"]
    me, many = "wapdeck.cgi ×1", f"wapdeck.cgi ×{n}"
    lines = [f"Measured {datetime.date.today().isoformat()} on {CORES} cores ({platform_line()}), "
             f"by `bench/fastcgi.sh`: wrk on cores {cpu_list(CLIENT_CPUS)}, the web server on "
             f"cores {cpu_list(SERVER_CPUS)}, the responders on cores {cpu_list(RESPONDER_CPUS)}; "
             f"{ROUNDS} rounds of {SECONDS} s per target and connection count, taking turns "
             "(medians; ratios are the medians of the ratios within a round). CPU is utime + "
             "stime per request from /proc: of the responder's processes (with their reaped "
             "children: the CGI processes) and of the web server's serving process. " + noise, ""]
    for server, rows, floor in (("nginx", ng, "raw records, event loop ×1"),
                                ("lighttpd", lt, "raw records, blocking ×1")):
        lines += [f"Under {server}:", "",
                  f"| served | connections | requests/s | × static file | × {floor} | p50 | p99 "
                  f"| errors | responder CPU | {server} CPU |", "|---|---|---|---|---|---|---|---|---|---|"]
        for connections in CONNECTIONS:
            for name in order[server]:
                r = rows[(name, connections)]
                cpu = "–" if name == "the deck as a static file" else f"{r['cpu']:.1f} µs"
                lines.append(f"| {name} | {connections} | {r['rps']:.0f} | {r['static']:.2f} | "
                             f"{r['floor']:.2f} | {r['p50']:.2f} ms | {r['p99']:.2f} ms | "
                             f"{r['errors']} | {cpu} | {r['server_cpu']:.1f} µs |")
        lines.append("")
    lines += [f"RSS of one wapdeck.cgi responder: {rss[1000]} KiB after 1,000 requests, "
              f"{rss[1000000]} KiB after 1,000,000 (straight to its socket, kept connections, a "
              "new one every 1,000 requests, every answer byte-identical to the CGI answer).", ""]

    def ratio(samples, a, b, c):
        return within_rounds(samples, a, b, c)
    def figures(values):
        return ", ".join(f"{v:.2f}" for v in values)
    kept, fresh = (16, 64), CONNECTIONS
    goals = []
    values = [ng[(me, c)]["static"] for c in kept]
    goals.append(("nginx, one process ≥ 0.90 × static file at 16 and 64, 0 errors",
                  min(values) >= 0.90 and all(ng[(me, c)]["errors"] == 0 for c in kept), figures(values)))
    values = [ng[(me, c)]["floor"] for c in kept]
    goals.append(("nginx, one process ≥ 0.95 × raw event-loop responder at 16 and 64",
                  min(values) >= 0.95, figures(values)))
    for other in (f"libfcgi ×{n}",):
        values = [ratio(ng_samples, many, other, c) for c in fresh]
        goals.append((f"nginx, {n} processes ahead of {other} at 1, 16, 64", min(values) > 1,
                      figures(values)))
    for other, bound in (("raw records, blocking ×1", 0.90), ("libfcgi ×1", 2.0), ("CGI (mod_cgi)", 6.0)):
        values = [ratio(lt_samples, me, other, c) for c in fresh]
        goals.append((f"lighttpd, one process ≥ {bound:g} × {other} at 1, 16, 64", min(values) >= bound,
                      figures(values)))
    values = [ratio(lt_samples, many, f"libfcgi ×{n}", c) for c in fresh]
    goals.append((f"lighttpd, {n} processes ≥ libfcgi ×{n} at 1, 16, 64", min(values) >= 1,
                  figures(values)))
    values = [lt[(me, c)]["cpu"] for c in kept]
    goals.append(("CPU per request, new connection each (lighttpd) ≤ 20 µs at 16 and 64",
                  max(values) <= 20, ", ".join(f"{v:.1f} µs" for v in values)))
    values = [ng[(me, c)]["cpu"] for c in kept]
    goals.append(("CPU per request, kept connections (nginx) ≤ 15 µs at 16 and 64",
                  max(values) <= 15, ", ".join(f"{v:.1f} µs" for v in values)))
    for server, rows, floor in (("nginx", ng, "raw records, event loop ×1"),
                                ("lighttpd", lt, "raw records, blocking ×1")):
        value = rows[(me, 64)]["p99"] / rows[(floor, 64)]["p99"]
        goals.append((f"{server}, p99 at 64 ≤ 1.5 × {floor}", value <= 1.5,
                      f"{rows[(me, 64)]['p99']:.2f} ms against {rows[(floor, 64)]['p99']:.2f} ms"))
    goals.append(("RSS after 1,000,000 within 64 KiB of after 1,000, ≤ 1.5 MiB",
                  rss[1000000] - rss[1000] <= 64 and rss[1000000] <= 1536,
                  f"{rss[1000]} → {rss[1000000]} KiB"))
    mine = [(s, r) for s, rows in (("nginx", ng), ("lighttpd", lt)) for (name, _), r in rows.items()
            if name.startswith("wapdeck.cgi")]
    goals.append(("wapdeck.cgi's rows without an error", all(r["errors"] == 0 for _, r in mine),
                  f"{sum(r['errors'] for _, r in mine)} errors"))
    lines += ["| goal | met | figure |", "|---|---|---|"]
    lines += [f"| {goal} | {'yes' if met else 'no'} | {figure} |" for goal, met, figure in goals]
    publish(os.path.join(ROOT, "bench", "RESULTS.md"), "fastcgi",
            "FastCGI responders under nginx and lighttpd", lines, log)


if __name__ == "__main__":
    main()
