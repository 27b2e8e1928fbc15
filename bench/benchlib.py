"""What the bench scripts share: FastCGI records and pairs as a web server writes them (FastCGI
1.0, sections 3.3 and 3.4) and the answer's STDOUT stream taken back out of them; the processes
they start on cores of their own and stop by PID; nginx in front of started responders; wrk and
its figures; and the sections they write into RESULTS.md."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

CGI_ENV = {"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
           "REQUEST_METHOD": "GET", "PATH_INFO": "/main", "SCRIPT_NAME": "/cgi-bin/wapdeck.cgi",
           "PATH": "/usr/bin:/bin"}
CORES = os.cpu_count() or 1
CONNECTIONS = (1, 16, 64)
TICK = os.sysconf("SC_CLK_TCK")
URL_PATH = "/cgi-bin/wapdeck.cgi/main"

import re
import socket
import struct

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
RESPONDER, KEEP_CONN = 1, 1
CGI_PAIRS = ((b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
             (b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/cgi-bin/wapdeck.cgi"),
             (b"PATH_INFO", b"/main"))
# What nginx sends for a plain GET through deploy/nginx/wapdeck_params: Debian's fastcgi_params
# (HTTPS left out, as over plain HTTP), SCRIPT_FILENAME and PATH_INFO, and a client's User-Agent
# header (Host is already among the params): 23 pairs.
NGINX_PAIRS = ((b"QUERY_STRING", b""), (b"REQUEST_METHOD", b"GET"), (b"CONTENT_TYPE", b""),
               (b"CONTENT_LENGTH", b""), (b"SCRIPT_NAME", b"/cgi-bin/wapdeck.cgi"),
               (b"REQUEST_URI", b"/cgi-bin/wapdeck.cgi/main"),
               (b"DOCUMENT_URI", b"/cgi-bin/wapdeck.cgi/main"),
               (b"DOCUMENT_ROOT", b"/usr/share/nginx/html"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
               (b"REQUEST_SCHEME", b"http"), (b"GATEWAY_INTERFACE", b"CGI/1.1"),
               (b"SERVER_SOFTWARE", b"nginx/1.22.1"), (b"REMOTE_ADDR", b"127.0.0.1"),
               (b"REMOTE_PORT", b"52814"), (b"REMOTE_USER", b""), (b"SERVER_ADDR", b"127.0.0.1"),
               (b"SERVER_PORT", b"18800"), (b"SERVER_NAME", b"localhost"),
               (b"REDIRECT_STATUS", b"200"), (b"HTTP_HOST", b"127.0.0.1"),
               (b"SCRIPT_FILENAME", b"/usr/lib/cgi-bin/wapdeck.cgi"), (b"PATH_INFO", b"/main"),
               (b"HTTP_USER_AGENT", b"wrk"))


def fcgi_record(kind, content, request_id=1):
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def fcgi_stream(kind, content):
    """A stream in records of at most 65,535 bytes, then its empty closing record."""
    return b"".join(fcgi_record(kind, content[at:at + 65535])
                    for at in range(0, len(content), 65535)) + fcgi_record(kind, b"")


def fcgi_length(length):
    return bytes([length]) if length < 128 else struct.pack(">I", length | 0x80000000)


def fcgi_pair(name, value):
    return fcgi_length(len(name)) + fcgi_length(len(value)) + name + value


def fcgi_request(pairs=CGI_PAIRS, body=b"", flags=KEEP_CONN):
    """One whole request: BEGIN_REQUEST, the PARAMS and STDIN streams."""
    return (fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, flags))
            + fcgi_stream(PARAMS, b"".join(fcgi_pair(n, v) for n, v in pairs))
            + fcgi_stream(STDIN, body))


END_OF_ANSWER = fcgi_record(END_REQUEST, bytes(8))


def listening_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1024)
    return listener


def stdout_of(records):
    out, at = b"", 0
    while at < len(records):
        _, kind, _, length, padding = struct.unpack(">BBHHB", records[at:at + 7])
        if kind == STDOUT:
            out += records[at + 8:at + 8 + length]
        at += 8 + length + padding
    return out


def replace_section(path, name, text):
    """Puts text between the file's markers of that name, or at its end with them (a file of its
    own if there is none)."""
    content = open(path).read() if os.path.exists(path) else ""
    start, end = f"<!-- {name}:start -->\n", f"<!-- {name}:end -->"
    if start in content:
        content = re.sub(re.escape(start) + ".*?" + re.escape(end),
                         lambda m: start + text + end, content, flags=re.S)
    else:
        content = content.rstrip("\n") + "\n\n" + start + text + end + "\n"
    open(path, "w").write(content)


def publish(path, name, title, lines, log=""):
    """Writes a section of RESULTS.md: its title, its lines, and the first lines the responders
    wrote to standard error, if any; prints it too."""
    if log.strip():
        lines = lines + ["", "What the responders wrote to standard error:", "", "```",
                         *log.strip().splitlines()[:20], "```"]
    table = "\n".join(lines) + "\n"
    replace_section(path, name, f"## {title}\n\n" + table)
    print(table)


def platform_line():
    model = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")]
    return f"{model[0] if model else 'unknown CPU'}, Linux {os.uname().release}"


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


def check_answer(name, url, deck):
    head, body = fetch(url)
    if not head.startswith(b"HTTP/1.1 200") or b"text/vnd.wap.wml" not in head or body != deck:
        sys.exit(f"{name} at {url} does not answer with the deck:\n{head.decode(errors='replace')}")


def nginx_targets(work, log, started, kept, deck_file, program, static=True):
    """One nginx, one worker, one port per target: the deck as a static file (deck_file) and each
    started responder, told that `program` is the script. Those named in `kept` get a keepalive
    pool at least as large as the concurrency with fastcgi_keep_conn, the others a new connection
    per request."""
    htdocs = os.path.join(work, "nginx-htdocs")
    os.makedirs(htdocs)
    shutil.copy(deck_file, htdocs)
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
        urls[name] = f"http://127.0.0.1:{port}{URL_PATH}"
        servers.append(f"""server {{
  listen 127.0.0.1:{port};
  location / {{
    include /etc/nginx/fastcgi_params;
    fastcgi_param SCRIPT_FILENAME {program};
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


def parse_wrk(out):
    def latency(label):
        match = re.search(rf"^\s*{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(match.group(1)), match.group(2)
        return value * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    failed = int(non2xx.group(1)) if non2xx else 0
    failed += sum(int(x) for x in errors.groups()) if errors else 0
    return {"rps": rps, "p50": latency("50"), "p99": latency("99"), "errors": failed}
