#!/usr/bin/env python3
"""wapdeck.cgi as a FastCGI responder beside the other ways to serve the same deck.

Under nginx (one worker) and lighttpd, on 127.0.0.1, wrk at 1, 16 and 64 connections: the deck as
a static file, the program as CGI, wapdeck.cgi as a FastCGI responder in one process and in as
many as the machine has cores, and hand-written responders (raw records, libfcgi, Perl's FCGI,
php-fpm). Every target of a server takes its turn in each round; medians over the rounds, ratios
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
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from fcgi_wire import END_OF_ANSWER, fcgi_request, listening_socket, publish, stdout_of
from measure import parse_wrk, platform_line

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
SECONDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
BENCH = os.path.join(BUILD, "bench")
PROGRAM = os.path.join(BUILD, "wapdeck.cgi")
DECK = open(os.path.join(BENCH, "deck.wml"), "rb").read()
CORES = os.cpu_count() or 1
CONNECTIONS = (1, 16, 64)
TICK = os.sysconf("SC_CLK_TCK")
URL_PATH = "/cgi-bin/wapdeck.cgi/main"

# Client, web server and responders each on cores of their own, so that they do not take turns
# on one: wrk on the first quarter, the server on the second, the responders on the rest. A set of
# cores rather than one each: on a machine that others use too, the scheduler can then move a
# process away from a core that someone else's work holds.
QUARTER = CORES // 4
if QUARTER >= 1:
    CLIENT_CPUS = set(range(QUARTER))
    SERVER_CPUS = set(range(QUARTER, 2 * QUARTER))
    RESPONDER_CPUS = set(range(2 * QUARTER, CORES))
else:
    CLIENT_CPUS = SERVER_CPUS = RESPONDER_CPUS = set(range(CORES))


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


# Started processes, stopped by their PIDs at the end (their process groups are their own).
STARTED = []


def start(command, log, cpus, **kwargs):
    process = subprocess.Popen(["taskset", "-c", cpu_list(cpus)] + command, stdout=log, stderr=log,
                               start_new_session=True, **kwargs)
    STARTED.append(process)
    return process


def stop_all():
    for process in STARTED:
        if process.poll() is None:
            process.terminate()
    deadline = time.monotonic() + 10
    for process in STARTED:
        try:
            process.wait(max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        # What a started process left behind in its own group (workers, CGI children).
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def stat_of(pid):
    """(parent, utime + stime, cutime + cstime) in ticks, or None once the process is gone."""
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def descendants(pids):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (s := stat_of(int(entry))):
            parents[int(entry)] = s[0]
    found, frontier = set(), set(pids)
    while frontier:
        found |= frontier
        frontier = {pid for pid, parent in parents.items() if parent in frontier} - found
    return found


def pin(pids, cpus):
    for pid in pids:
        try:
            os.sched_setaffinity(pid, cpus)
        except ProcessLookupError:
            pass


class Target:
    """Something a web server serves at a URL, with the processes that make its answer."""

    def __init__(self, name, url, responder_pids, server_pid, children_of_server):
        self.name, self.url = name, url
        self.responder_pids = responder_pids  # roots of the responder's process trees
        self.server_pid = server_pid  # the process of the web server that serves it
        # Whether the responders are the server's own children (bin-path, mod_cgi).
        self.children_of_server = children_of_server

    def cpu(self):
        """Ticks used so far by the responder (also by its reaped children: CGI processes) and by
        the server."""
        server = stat_of(self.server_pid)
        roots = set(self.responder_pids)
        if self.children_of_server:
            roots = descendants([self.server_pid]) - {self.server_pid}
        responder = 0
        for pid in descendants(roots):
            if s := stat_of(pid):
                responder += s[1] + s[2]
        if self.children_of_server:
            responder += server[2]
        return responder, server[1]


def spawn(work, log, name, command, count, env=None):
    """Starts `count` processes of a responder on one new socket; returns (socket, pids)."""
    path = os.path.join(work, name.replace(" ", "_") + ".sock")
    listener = listening_socket(path)
    pids = [start(command, log, RESPONDER_CPUS, stdin=listener.fileno(),
                  env=dict(os.environ, **(env or {}))).pid for _ in range(count)]
    listener.close()
    return path, pids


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
            (f"Perl FCGI ×{CORES}", ["perl", os.path.join(BENCH, "fcgi.pl")], CORES, None),
            (f"CGI through fcgiwrap ×{CORES}", ["/usr/sbin/fcgiwrap"], CORES, None)]
    started = {name: spawn(work, log, name, command, count, env)
               for name, command, count, env in plan}
    path = os.path.join(work, "php-fpm.sock")
    conf = os.path.join(work, "php-fpm.conf")
    with open(conf, "w") as f:
        f.write(f"[global]\npid = {work}/php-fpm.pid\nerror_log = {work}/php-fpm.log\n"
                f"daemonize = no\n[bench]\nlisten = {path}\nlisten.mode = 0666\npm = static\n"
                f"pm.max_children = {CORES}\npm.max_requests = 0\n")
    started[f"php-fpm ×{CORES}"] = (path, [start([php_fpm(), "-F", "-R", "-y", conf], log,
                                                RESPONDER_CPUS).pid])
    return started


def php_fpm():
    return sorted(p for p in os.listdir("/usr/sbin") if re.fullmatch(r"php-fpm[\d.]+", p))[-1]


def wait_for(url):
    for _ in range(200):
        if fetch(url) is not None:
            return
        time.sleep(0.05)
    sys.exit(f"{url} does not answer")


def fetch(url):
    result = subprocess.run(["curl", "-s", "-D", "-", url], capture_output=True)
    if result.returncode != 0:
        return None
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    return head, body


def check_answer(name, url):
    head, body = fetch(url)
    if not head.startswith(b"HTTP/1.1 200") or b"text/vnd.wap.wml" not in head or body != DECK:
        sys.exit(f"{name} at {url} does not answer with the deck:\n{head.decode(errors='replace')}")


def nginx_targets(work, log, started, kept, static=True):
    """One nginx, one worker, one port per target: the deck as a static file and each started
    responder. Those named in `kept` get a keepalive pool at least as large as the concurrency
    with fastcgi_keep_conn, the others a new connection per request."""
    htdocs = os.path.join(work, "nginx-htdocs")
    os.makedirs(htdocs)
    shutil.copy(os.path.join(BENCH, "deck.wml"), htdocs)
    plan = [("the deck as a static file", None, False)] if static else []
    plan += [(name, name, name in kept) for name in started]
    servers, upstreams, urls = [], [], {}
    for port, (name, responder, keep) in enumerate(plan, start=18800):
        if responder is None:
            urls[name] = f"http://127.0.0.1:{port}/deck.wml"
            servers.append(f"server {{ listen 127.0.0.1:{port}; root {htdocs}; }}")
            continue
        sock = started[responder][0]
        upstream = f"u{port}"
        upstreams.append(f"upstream {upstream} {{ server unix:{sock};"
                         + (f" keepalive {max(CONNECTIONS)};" if keep else "") + " }")
        script = os.path.join(BENCH, "fcgi.php") if responder.startswith("php") else PROGRAM
        urls[name] = f"http://127.0.0.1:{port}{URL_PATH}"
        servers.append(f"""server {{
  listen 127.0.0.1:{port};
  location / {{
    include /etc/nginx/fastcgi_params;
    fastcgi_param SCRIPT_FILENAME {script};
    fastcgi_param SCRIPT_NAME /cgi-bin/wapdeck.cgi;
    fastcgi_param PATH_INFO /main;
    fastcgi_pass {upstream};
    {"fastcgi_keep_conn on;" if keep else ""}
  }}
}}""")
    conf = os.path.join(work, "nginx.conf")
    temp = os.path.join(work, "nginx-temp")
    os.makedirs(temp)
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  types {{ text/vnd.wap.wml wml; }}
  client_body_temp_path {temp}/body;
  fastcgi_temp_path {temp}/fastcgi;
  proxy_temp_path {temp}/proxy;
  scgi_temp_path {temp}/scgi;
  uwsgi_temp_path {temp}/uwsgi;
""" + "\n".join(upstreams) + "\n" + "\n".join(servers) + "\n}\n")
    master = start(["/usr/sbin/nginx", "-p", work, "-c", conf, "-e", f"{work}/nginx-error.log"],
                   log, SERVER_CPUS)
    for url in urls.values():
        wait_for(url)
    worker = next(iter(descendants([master.pid]) - {master.pid}))
    return [Target(name, url, [] if responder is None else started[responder][1], worker, False)
            for (name, responder, _), url in zip(plan, urls.values())]


def lighttpd_targets(work, log, php):
    """One lighttpd per target, as the CGI bench runs them: lighttpd starts the responders itself
    (bin-path, max-procs), except php-fpm, which runs as its own service; mod_cgi for the CGI."""
    plan = [("the deck as a static file", None, 0),
            ("CGI (mod_cgi)", "cgi", 0),
            ("wapdeck.cgi ×1", PROGRAM, 1),
            (f"wapdeck.cgi ×{CORES}", PROGRAM, CORES),
            ("raw records, blocking ×1", os.path.join(BENCH, "fcgi_floor_blocking"), 1),
            ("libfcgi ×1", os.path.join(BENCH, "fcgi_libfcgi"), 1),
            (f"libfcgi ×{CORES}", os.path.join(BENCH, "fcgi_libfcgi"), CORES),
            (f"Perl FCGI ×{CORES}", os.path.join(BENCH, "fcgi.pl"), CORES),
            (f"php-fpm ×{CORES}", "php", 0)]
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
        elif program == "php":
            shutil.copy(os.path.join(BENCH, "fcgi.php"), os.path.join(htdocs, "deck.php"))
            url = f"http://127.0.0.1:{port}/deck.php"
            conf += ['server.modules += ("mod_fastcgi")',
                     f'fastcgi.server = (".php" => (("socket" => "{php[0]}")))']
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
        targets.append(Target(name, url, php[1] if program == "php" else [], server.pid,
                              program not in (None, "php")))
    return targets


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def wrk(url, connections, seconds):
    threads = min(connections, len(CLIENT_CPUS))
    out = subprocess.run(["taskset", "-c", cpu_list(CLIENT_CPUS), "wrk", "-t", str(threads), "-c",
                          str(connections), "-d", f"{seconds}s", "--latency", url],
                         check=True, capture_output=True, text=True, timeout=seconds + 60).stdout
    result = parse_wrk(out)
    result["requests"] = int(re.search(r"(\d+) requests in", out).group(1))
    if result["requests"] == 0:
        result["errors"] += 1  # nothing came back at all: the run counts as failed
    return result


def measure(targets, static, floor):
    """Each target at each connection count, taking turns within a round."""
    for target in targets:
        check_answer(target.name, target.url)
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
            f"libfcgi ×{CORES}, kept connections"})
        served["nginx"] = measure(nginx, "the deck as a static file", "raw records, event loop ×1")
        lighttpd = lighttpd_targets(work, log, started[f"php-fpm ×{CORES}"])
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
    for other in (f"libfcgi ×{n}", f"php-fpm ×{n}"):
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
