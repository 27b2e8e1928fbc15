#!/usr/bin/env python3
"""The memory a wapdeck.cgi FastCGI responder holds at its bounds, from the kernel's own figures.

Each row is a fresh responder on a socket of its own, given one plain request (its answer checked
against the CGI program's) and then the row's connections, each sent the row's bytes as far as the
responder takes them, never reading an answer. Once nothing more goes in, VmRSS and VmHWM from
/proc, the connections it holds (its sockets, less the listener), and the status line SIGUSR1
writes where the program has one. Then the connections close, one more plain request must get the
deck, and SIGTERM must end it with status 0.

A maximal request: PARAMS of exactly 256 KiB (the most a request may carry) in 1,024 pairs, a body
of 1 MiB (the most that is kept) whose stream does not end, so that the request stays in progress,
and then BEGIN_REQUEST records of further request ids, each refused with an END_REQUEST that is
never read, until the unsent answers reach the responder's output mark and it stops reading.
The old worst case: 131,000 empty pairs, the most that fit in 256 KiB, a request whose body never
comes. With a second build (the one before a change), its rows are measured too. Writes the memory
section of bench/RESULTS.md.
  bench/memory.py BUILD [BEFORE_BUILD [BEFORE_NAME]]
"""
import datetime
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from benchlib import (BEGIN_REQUEST, CGI_ENV, CGI_PAIRS, END_OF_ANSWER, KEEP_CONN, PARAMS, RESPONDER, STDIN,
                       fcgi_pair, fcgi_record, fcgi_request, fcgi_stream, listening_socket,
                       replace_section, stdout_of)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AFTER = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
BEFORE = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
BEFORE_NAME = sys.argv[3] if len(sys.argv) > 3 else "the build before"
PARAMS_BOUND, PAIRS_BOUND, BODY_BOUND = 256 << 10, 1024, 1 << 20
CONNECTIONS = 512  # the most one process holds
SETTLED = 1.0  # seconds without a byte taken: the responder takes no more


def maximal_request():
    pairs = list(CGI_PAIRS)
    used = sum(len(fcgi_pair(n, v)) for n, v in pairs)
    fillers = PAIRS_BOUND - len(pairs)
    # Names of 11 bytes and values of 128 bytes or more: 16 bytes of each pair are lengths and name.
    size, extra = divmod(PARAMS_BOUND - used - 16 * fillers, fillers)
    pairs += [(b"HTTP_X_%04d" % i, b"v" * (size + (i < extra))) for i in range(fillers)]
    params = b"".join(fcgi_pair(n, v) for n, v in pairs)
    assert len(params) == PARAMS_BOUND and len(pairs) == PAIRS_BOUND
    body = b"b" * BODY_BOUND
    stdin = b"".join(fcgi_record(STDIN, body[at:at + 65535]) for at in range(0, len(body), 65535))
    # 40,000 refused requests of 16 bytes answer 640,000 bytes: past the output mark (64 KiB) and
    # the kernel's buffers in between.
    refused = b"".join(fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, KEEP_CONN), i)
                       for i in range(2, 40002))
    return (fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, KEEP_CONN))
            + fcgi_stream(PARAMS, params) + stdin + refused)


def empty_pairs_request():
    return (fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, KEEP_CONN))
            + fcgi_stream(PARAMS, b"\0\0" * 131000))


def status(pid):
    text = open(f"/proc/{pid}/status").read()
    return {key: int(re.search(rf"{key}:\s+(\d+)", text).group(1)) for key in ("VmRSS", "VmHWM")}


def cpu_seconds(pid):
    text = open(f"/proc/{pid}/stat").read()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settle(pid):
    """Waits until the responder has done all it will: its CPU time and RSS stay the same."""
    last, same = None, 0
    for _ in range(300):
        now = (cpu_seconds(pid), status(pid)["VmRSS"], sockets_held(pid))
        same = same + 1 if now == last else 0
        if same == 5:
            return
        last = now
        time.sleep(0.2)
    sys.exit("the responder does not come to rest")


def sockets_held(pid):
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return held - 1  # the listener


def plain_request(path, deck, wait=10):
    """Seconds until a plain request got the deck; None when it got nothing within `wait`."""
    started = time.monotonic()
    with socket.socket(socket.AF_UNIX) as connection:
        connection.settimeout(wait)
        connection.connect(path)
        connection.sendall(fcgi_request())
        answer = b""
        try:
            while not answer.endswith(END_OF_ANSWER) and (chunk := connection.recv(65536)):
                answer += chunk
        except TimeoutError:
            return None
    if stdout_of(answer) != deck:
        sys.exit("the responder's answer is not the CGI program's")
    return time.monotonic() - started


def send_all(path, count, payload):
    """Opens `count` connections and sends each the payload until the responder takes no more.
    Returns the connections and how many of them the responder closed."""
    connections = []
    for _ in range(count):
        connection = socket.socket(socket.AF_UNIX)
        connection.connect(path)
        connection.setblocking(False)
        connections.append(connection)
    view, selector, closed = memoryview(payload), selectors.DefaultSelector(), 0
    for connection in connections:
        selector.register(connection, selectors.EVENT_WRITE, 0)
    last = time.monotonic()
    while selector.get_map() and time.monotonic() - last < SETTLED:
        for key, _ in selector.select(0.1):
            try:
                at = key.data + key.fileobj.send(view[key.data:key.data + (1 << 20)])
            except BlockingIOError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                selector.unregister(key.fileobj)
                closed += 1
                continue
            last = time.monotonic()
            if at == len(payload):
                selector.unregister(key.fileobj)
            else:
                selector.modify(key.fileobj, selectors.EVENT_WRITE, at)
    selector.close()
    return connections, closed


def measure(program, budget, count, payload, deck, has_status):
    work = tempfile.mkdtemp()
    path = os.path.join(work, "responder.sock")
    listener = listening_socket(path)
    env = dict(os.environ)
    if budget:
        env["WAPDECK_MEMORY_BUDGET"] = str(budget)
    log_path = os.path.join(work, "log")
    with open(log_path, "w") as log:
        responder = subprocess.Popen([program], stdin=listener, stdout=log, stderr=log, env=env,
                                     start_new_session=True)
    listener.close()
    try:
        if plain_request(path, deck) is None:
            sys.exit(f"{program} does not answer")
        settle(responder.pid)
        row = {"rest": status(responder.pid)["VmRSS"], "cpu": cpu_seconds(responder.pid)}
        connections, row["closed"] = send_all(path, count, payload) if count else ([], 0)
        settle(responder.pid)
        row.update(status(responder.pid))
        row["cpu"] = cpu_seconds(responder.pid) - row["cpu"]
        row["held"] = sockets_held(responder.pid)
        row["buffered"] = None
        if has_status:
            responder.send_signal(signal.SIGUSR1)
            for _ in range(50):
                found = re.search(r"status: .*; (\d+) KiB buffered", open(log_path).read())
                if found:
                    row["buffered"] = int(found.group(1))
                    break
                time.sleep(0.1)
        for connection in connections:
            connection.close()
        row["next"] = plain_request(path, deck)
        if row["next"] is not None:
            settle(responder.pid)
        row["after"] = status(responder.pid)["VmRSS"]
        responder.terminate()
        row["exit"] = responder.wait(60)
    finally:
        if responder.poll() is None:
            responder.kill()
            responder.wait()
        row_log = open(log_path).read()
        shutil.rmtree(work)
    row["log"] = row_log
    return row


def main():
    load = os.getloadavg()[0]
    deck = subprocess.run([os.path.join(AFTER, "wapdeck.cgi")], env=CGI_ENV, capture_output=True,
                          check=True).stdout
    maximal, empty_pairs = maximal_request(), empty_pairs_request()
    after, before = ("this build", os.path.join(AFTER, "wapdeck.cgi"), True), None
    builds = [after]
    if BEFORE:
        before = (BEFORE_NAME, os.path.join(BEFORE, "wapdeck.cgi"), False)
        builds.append(before)
    # (what, build, budget in MiB, connections, what each sends)
    plan = [(f"at rest", build, None, 0, b"") for build in builds]
    plan += [(f"1 connection, a maximal request", build, None, 1, maximal) for build in builds]
    plan += [(f"{CONNECTIONS} connections, a maximal request each", after, None, CONNECTIONS,
              maximal),
             (f"{CONNECTIONS} connections, a maximal request each", after, 65536, CONNECTIONS,
              maximal)]
    if before:
        plan.append((f"{CONNECTIONS} connections, a maximal request each", before, None,
                     CONNECTIONS, maximal))
    plan += [("64 connections, 131,000 empty pairs each", build, None, 64, empty_pairs)
             for build in builds]
    rows, logs = [], []
    for what, (name, program, has_status), budget, count, payload in plan:
        row = measure(program, budget, count, payload, deck, has_status)
        print(what, name, budget, {k: v for k, v in row.items() if k != "log"}, file=sys.stderr)
        rows.append((what, name, budget, count, row))
        logs.append(row["log"])
    report(rows, logs, load)


def report(rows, logs, load):
    def budget_text(name, budget):
        if name != "this build":
            return "none"
        return "64 MiB (default)" if budget is None else f"{budget} MiB"

    lines = [f"Measured {datetime.date.today().isoformat()} on {os.cpu_count()} cores "
             f"({platform_line()}), by `bench/memory.sh`. The load average (all processes on the "
             f"machine, this run's and others') was {load:.2f} at the start and "
             f"{os.getloadavg()[0]:.2f} at the end.",
             "Each row is a fresh responder: one plain request, then the row's connections, each "
             "sent its bytes as far as the responder takes them and never read. *Held* is the "
             "connections it holds then; VmRSS and VmHWM are from /proc; *per connection* is "
             "VmRSS less the responder's at rest, over the connections held; *buffered* is what "
             "its status line (SIGUSR1) counts in its buffers; *CPU* is what the responder spent on "
             "them. Then the connections close: *next answer* is how long one more plain request "
             "took to get the deck (10 s at most), *after* is VmRSS then, and *exit* the status "
             "SIGTERM ended it with. A maximal request is PARAMS of "
             "256 KiB in 1,024 pairs, a 1 MiB body whose stream has not ended, and then further "
             "BEGIN_REQUEST records, refused, until the unread answers reach the output mark.",
             "", "| what | build | budget | held | closed by it | VmRSS | VmHWM | per connection "
             "| buffered | CPU | next answer | after | exit |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    rest = {name: row["VmRSS"] for what, name, _, _, row in rows if what == "at rest"}
    for what, name, budget, count, row in rows:
        per = (f"{(row['VmRSS'] - rest[name]) / row['held']:.0f} KiB" if row["held"] and count
               else "–")
        buffered = "–" if row["buffered"] is None else f"{row['buffered']} KiB"
        answered = "none in 10 s" if row["next"] is None else f"{1000 * row['next']:.0f} ms"
        lines.append(f"| {what} | {name} | {budget_text(name, budget)} | {row['held']} | "
                     f"{row['closed']} | {row['VmRSS']} KiB | {row['VmHWM']} KiB | {per} | "
                     f"{buffered} | {1000 * row['cpu']:.0f} ms | {answered} | {row['after']} KiB | "
                     f"{row['exit']} |")
    table = "\n".join(lines) + "\n"
    replace_section(os.path.join(ROOT, "bench", "RESULTS.md"), "memory",
                    "## Memory at the bounds\n\n" + table)
    print(table)
    print("\n".join(line for log in logs for line in log.splitlines()[:8]), file=sys.stderr)


if __name__ == "__main__":
    main()
