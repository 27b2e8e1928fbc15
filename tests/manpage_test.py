#!/usr/bin/env python3
"""The manual page against the program it describes. Nothing here lists a setting, a bound, a
signal or a log line: each comes from the built responder or from its sources, so that what the
program gains or loses and the page does not say fails here.

  - The page renders with no warning from groff or man, and names the program's version.
  - Every variable the sources name has an entry; every entry under ENVIRONMENT is one they name.
  - The settings are the variables that stop a responder started with a broken value; each has
    an entry under "The responder's settings" with the rule the program states and the default
    its start line shows, and that section has no other.
  - The start line's bounds with the defaults are the ones the page quotes, each under BOUNDS.
  - Every catchable signal is sent to a responder and to a supervisor of workers: the ones that
    stop it, are ignored with a line, or ask for the status line are the ones under SIGNALS,
    each kind in an entry of its own that says what it does.
  - Every line under DIAGNOSTICS is made of the sources' own strings, and the first string of
    every line the sources write is under DIAGNOSTICS.

  manpage_test.py PROGRAM SOURCE_DIR
"""
import atexit
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

program, root = sys.argv[1], sys.argv[2]
page_path = os.path.join(root, "doc", "wapdeck.cgi.8")
failures = 0


def fail(message):
    global failures
    print(f"FAIL: {message}")
    failures += 1


# --- The page, as sections of entries -----------------------------------------------------------

def unroff(text):
    """A line of roff text as it reads, fonts and escapes taken out."""
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace(r"\-", "-").replace(r"\&", "").replace(r"\e", "\\").replace(r"\(aq", "'")
    return text


def macro_words(arguments):
    """The arguments of a font macro, quoted ones whole."""
    return [word[1:-1] if word.startswith('"') else word
            for word in re.findall(r'"[^"]*"|\S+', arguments)]


def tag_pieces(line):
    """A tag line as (text, literal) pieces: in .BI and .IB the italic words are placeholders."""
    match = re.match(r"\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)", line)
    if not match:
        return [(unroff(line), True)]
    fonts, words = match.group(1), macro_words(match.group(2))
    if len(fonts) == 1:
        return [(unroff(" ".join(words)), fonts == "B")]
    return [(unroff(word), fonts[i % 2] != "I") for i, word in enumerate(words)]


def read_page():
    """{section: [(tag pieces, body text)]} of every .TP/.TQ entry, and each section's text."""
    sections, texts = {}, {}
    section = subsection = None
    entry = None
    lines = open(page_path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH") or line.startswith(".SS"):
            name = macro_words(line[3:].strip())
            name = " ".join(name)
            if line.startswith(".SH"):
                section, subsection = name, None
            else:
                subsection = name
            entry = None
        elif line in (".TP", ".TQ") and i + 1 < len(lines):
            i += 1
            pieces = tag_pieces(lines[i])
            key = subsection or section
            if line == ".TQ" and entry is not None:
                entry["tags"].append(pieces)
            else:
                entry = {"tags": [pieces], "body": ""}
                for name in {section, key}:
                    sections.setdefault(name, []).append(entry)
        elif line.startswith((".PP", ".EX")):
            entry = None
        elif not line.startswith(".") or re.match(r"\.(B|I|BI|IB|BR|RB|IR|RI)\s", line):
            text = "".join(text for text, _ in tag_pieces(line)) if line.startswith(".") else \
                unroff(line)
            for name in {section, subsection}:
                if name:
                    texts[name] = texts.get(name, "") + " " + text
            if entry is not None:
                entry["body"] += " " + text
        i += 1
    return sections, texts


def tag_text(entry):
    """Each tag of ENTRY as it reads: an alternating-font macro's words run together."""
    return ["".join(text for text, _ in pieces).strip() for pieces in entry["tags"]]


def normal(text):
    return " ".join(text.split())


sections, texts = read_page()

# The page names the version it describes.
version = re.search(r"^project\(wapdeck VERSION (\S+)",
                    open(os.path.join(root, "CMakeLists.txt")).read(), re.M)
heading = re.search(r'^\.TH \S+ 8 \S+ "wapdeck (\S+)"',
                    open(page_path, encoding="utf-8").read(), re.M)
if not version or not heading or heading.group(1) != version.group(1):
    fail(f"the page's .TH names wapdeck {heading and heading.group(1)}, CMakeLists.txt "
         f"{version and version.group(1)}")

# --- Rendering ----------------------------------------------------------------------------------

groff = subprocess.run(["groff", "-man", "-ww", "-z", page_path], capture_output=True, text=True)
if groff.returncode != 0 or groff.stderr:
    fail(f"groff -man -ww -z warns: {groff.stderr.strip()}")
man = subprocess.run(["man", "--warnings", "-l", page_path], capture_output=True, text=True,
                     env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "MANWIDTH": "80",
                          "MAN_KEEP_FORMATTING": "0"})
if man.returncode != 0 or man.stderr:
    fail(f"man -l warns: {man.stderr.strip()}")

# --- The sources' strings -----------------------------------------------------------------------

TOKENS = re.compile(r"//[^\n]*|/\*.*?\*/|'(?:[^'\\\n]|\\.)*'|\"((?:[^\"\\\n]|\\.)*)\"|\w+|[^\s\w]",
                    re.S)


def source_files():
    for folder in ("app", "gateway", "module", "web"):
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if name.endswith((".cpp", ".h", ".c")):
                    yield os.path.join(directory, name)


def tokens(text):
    """(kind, value) of C and C++ tokens, adjacent string literals joined as the compiler joins
    them, comments and character literals left out."""
    result = []
    for match in TOKENS.finditer(text):
        token = match.group(0)
        if token.startswith(("//", "/*", "'")):
            continue
        if match.group(1) is not None:
            value = re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r"}.get(m.group(1), m.group(1)),
                           match.group(1))
            if result and result[-1][0] == "string" and text[last_end:match.start()].isspace():
                result[-1] = ("string", result[-1][1] + value)
            else:
                result.append(("string", value))
        else:
            result.append(("code", token))
        last_end = match.end()
    return result


literals = set()
first_strings = []  # of each log line the sources write
for path in source_files():
    found = tokens(open(path, encoding="utf-8").read())
    literals.update(value for kind, value in found if kind == "string")
    for at, (kind, value) in enumerate(found):
        writes = value == "WriteLog" or (
            value == "Write" and at >= 2 and found[at - 1][1] == "." and
            re.search(r"log_?$", found[at - 2][1], re.I))
        if kind != "code" or not writes or at + 1 >= len(found) or found[at + 1][1] != "(":
            continue
        depth = 0
        for kind2, value2 in found[at + 1:]:
            if kind2 == "code" and value2 == "(":
                depth += 1
            elif kind2 == "code" and value2 == ")":
                depth -= 1
                if depth == 0:
                    break
            elif kind2 == "string":
                first_strings.append((os.path.relpath(path, root), value2))
                break


def made_of_literals(fragment):
    """Whether the program can write FRAGMENT: inside one string, or the end of one string, then
    whole strings, then the start of one."""
    if any(fragment in literal for literal in literals):
        return True
    reached = {i for i in range(1, len(fragment))
               if any(literal.endswith(fragment[:i]) for literal in literals)}
    seen = set()
    while reached:
        i = reached.pop()
        seen.add(i)
        rest = fragment[i:]
        if any(literal.startswith(rest) for literal in literals):
            return True
        for literal in literals:
            if literal and rest.startswith(literal) and i + len(literal) not in seen:
                reached.add(i + len(literal))
    return False


# --- Variables ----------------------------------------------------------------------------------

variables = {value for value in literals if re.fullmatch(r"[A-Z][A-Z0-9]*_[A-Z0-9_]+", value)}
# The request records read HTTP_NAME, and NAME where that is empty.
variables |= {name[len("HTTP_"):] for name in variables if name.startswith("HTTP_")}
if len(variables) < 5:
    fail(f"only {len(variables)} variable names found in the sources: {sorted(variables)}")
bold = set(re.findall(r"\\fB([A-Z][A-Z0-9_]+)|^\.B[IR]?\s+\"?([A-Z][A-Z0-9_]+)",
                      open(page_path, encoding="utf-8").read(), re.M))
bold = {a or b for a, b in bold}
for name in sorted(variables - bold):
    fail(f"the sources name {name}, the page does not (as .B {name})")
environment = {text for entry in sections.get("ENVIRONMENT", []) for text in tag_text(entry)}
for name in sorted(environment - variables):
    fail(f"the page has an entry for {name} under ENVIRONMENT, which the sources never name")


# --- A responder on a socket of its own ---------------------------------------------------------

work = tempfile.mkdtemp()
atexit.register(shutil.rmtree, work, True)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(work, "socket"))
listener.listen(64)


class Responder:
    """The built program started as a web server starts it, its log in a file."""

    def __init__(self, env):
        self.log_path = os.path.join(work, f"log{len(os.listdir(work))}")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([program], stdin=listener.fileno(), stdout=log,
                                            stderr=log, env={"PATH": "/usr/bin:/bin", **env},
                                            start_new_session=True)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return [line[len("wapdeck: "):] if line.startswith("wapdeck: ") else line
                    for line in log.read().splitlines()]

    def wait_for(self, test, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return True
            time.sleep(0.02)
        return test()

    def start_line(self):
        return next((line for line in self.log() if line.startswith("starting ")), None)

    def settle(self):
        """Waits for the start line or the end: the exit status, None while it serves."""
        self.wait_for(lambda: self.process.poll() is not None or self.start_line(), 10)
        return self.process.poll()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()


def start_line(env):
    with Responder(env) as responder:
        responder.settle()
        return responder.start_line(), responder.log()


default_line, log = start_line({})
if default_line is None:
    print(f"FAIL: set-up: the responder did not start with the defaults: {log}")
    sys.exit(1)
bounds = default_line.split("; bounds: ", 1)[1] if "; bounds: " in default_line else ""
if not bounds:
    fail(f"the start line names no bounds: {default_line}")

# --- Settings: rule and default -----------------------------------------------------------------

settings = {}  # name: (rule, default or None)
setting_words = {}  # name: the start line's word that it sets
for name in sorted(variables):
    with Responder({name: "x"}) as responder:
        status = responder.settle()
        lines = responder.log()
    if status is None:
        continue  # served on: not a setting read at start
    stated = [re.search(re.escape(name) + r' is "x": it must be (.*?)\.?$', line) for line in lines]
    stated = [match.group(1) for match in stated if match]
    if status != 1 or not stated:
        fail(f"{name}=x stopped the responder with status {status} and no line stating the "
             f"variable's rule in the form '{name} is \"x\": it must be ...': {lines}")
        continue
    rule = stated[0]
    default = None
    number = re.fullmatch(r"a number from (\d+) to (\d+)", rule)
    if number:
        lowest = number.group(1)
        line, log = start_line({name: lowest})
        if line is None:
            fail(f"{name}={lowest}, the least its rule allows, did not start: {log}")
            continue
        ours, theirs = default_line.split(" "), line.split(" ")
        changed = [i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b]
        if len(ours) != len(theirs) or len(changed) > 1:
            fail(f"{name}={lowest} changed the start line's shape: {line}")
            continue
        default = ours[changed[0]].strip(",;") if changed else lowest
        if changed:
            setting_words[name] = (changed[0], default)
    settings[name] = (rule, default)

entries = sections.get("The responder's settings", [])
documented = {}
for entry in entries:
    for text in tag_text(entry):
        documented[text] = normal(entry["body"])
for name in sorted(set(documented) - set(settings)):
    fail(f"the page lists {name} as a setting, but the responder starts with {name}=x")
for name, (rule, default) in sorted(settings.items()):
    if name not in documented:
        fail(f"{name} is a setting ({rule}), the page has no entry for it among the settings")
        continue
    if rule.lower() not in documented[name].lower():
        fail(f"{name}: the page does not state its rule as the program does: '{rule}'")
    if default is not None and f"default {default}" not in documented[name]:
        fail(f"{name}: the start line shows the default {default}, the page's entry does not")
if not settings:
    fail("no variable stops the responder with a broken value: no settings found")

# --- Bounds -------------------------------------------------------------------------------------

quoted = re.search(r"With the defaults the bounds read ([^.]*)\.", texts.get("DIAGNOSTICS", ""))
if not quoted or normal(quoted.group(1)) != bounds:
    fail(f"the page quotes the default bounds as '{quoted and normal(quoted.group(1))}', the "
         f"responder starts with '{bounds}'")
bound_tags = " ".join(text for entry in sections.get("BOUNDS", []) for text in tag_text(entry))
bounds_start = len(default_line.split(" ")) - len(bounds.split(" "))
set_items = {name for name, (at, _) in setting_words.items() if at >= bounds_start}
for name in sorted(set_items):
    if name not in bound_tags:
        fail(f"{name} sets a bound of the start line, which has no entry under BOUNDS")
set_words = {default for name, (_, default) in setting_words.items() if name in set_items}
for item in bounds.split(", "):
    figures = re.findall(r"(\d+) (\w+)", item)
    if any(figure in set_words for figure, _ in figures):
        continue  # a setting's, checked with the setting
    for figure, unit in figures:
        if f"{figure} {unit}" not in bound_tags:
            fail(f"the start line's bound '{item}': '{figure} {unit}' is in no entry under BOUNDS")

# --- Signals ------------------------------------------------------------------------------------

CATCHABLE = [s for s in signal.valid_signals()
             if 0 < s < signal.SIGRTMIN and s not in (signal.SIGKILL, signal.SIGSTOP)]


def what_they_do(env):
    """{signal name: what a responder started with ENV does on it}, one responder a signal."""
    with contextlib.ExitStack() as stack:
        responders = {signum: stack.enter_context(Responder(env)) for signum in CATCHABLE}
        for responder in responders.values():
            if responder.settle() is not None or not responder.start_line():
                print(f"FAIL: set-up: a responder did not start with {env}: {responder.log()}")
                sys.exit(1)
        if "WAPDECK_WORKERS" in env:
            time.sleep(0.5)  # the workers set up
        before = {signum: len(responder.log()) for signum, responder in responders.items()}
        for signum, responder in responders.items():
            responder.process.send_signal(signum)
        # Settled once it has ended or said why it goes on; one that does neither is waited for
        # until the deadline, which all share.
        deadline = time.monotonic() + 5
        kinds = {}
        for signum, responder in responders.items():
            name = signal.Signals(signum).name
            said = {f"ignored {name}": "ignores", "status:": "status", "supervisor:": "status"}

            def saying():
                return next((kind for line in responder.log()[before[signum]:]
                             for start, kind in said.items() if line.startswith(start)), None)

            responder.wait_for(lambda: responder.process.poll() is not None or saying(),
                               max(0, deadline - time.monotonic()))
            status = responder.process.poll()
            kinds[name] = "stops" if status == 0 else saying() if status is None else None
        return kinds


kinds = what_they_do({})
for name, kind in what_they_do({"WAPDECK_WORKERS": "2"}).items():
    if kinds[name] != kind:
        fail(f"{name}: a single responder {kinds[name] or 'does nothing of note'}, a supervisor "
             f"{kind or 'does nothing of note'}")
handled = {name for name, kind in kinds.items() if kind}
if not handled:
    fail("no signal stops the responder, is ignored with a line, or asks for the status")
SAYS = {"stops": "exits 0", "ignores": "ignored", "status": "status line"}
listed = set()
for entry in sections.get("SIGNALS", []):
    names = set(re.findall(r"SIG[A-Z0-9]+", " ".join(tag_text(entry))))
    listed |= names
    entry_kinds = {kinds.get(name) for name in names}
    if len(entry_kinds) != 1 or None in entry_kinds:
        fail(f"the page's entry for {sorted(names)}: the responder does "
             f"{ {name: kinds.get(name) for name in sorted(names)} }")
    elif SAYS[entry_kinds.pop()] not in normal(entry["body"]):
        fail(f"the page's entry for {sorted(names)} does not say what they do: "
             f"'{SAYS[kinds[next(iter(names))]]}'")
for name in sorted(handled - listed):
    fail(f"{name}: the responder {kinds[name]}, the page has no entry under SIGNALS for it")

# --- Log lines ----------------------------------------------------------------------------------

diagnostics = sections.get("DIAGNOSTICS", [])
if len(diagnostics) < 10:
    fail(f"only {len(diagnostics)} log lines under DIAGNOSTICS")
shown = ""
for entry in diagnostics:
    for pieces in entry["tags"]:
        shown += " " + "".join(text for text, _ in pieces)
        for text, literal in pieces:
            if not literal:
                continue
            for fragment in re.split(r"\d+", text):
                if len(fragment.strip(" ;:,.()")) >= 3 and not made_of_literals(fragment):
                    fail(f"the log line '{''.join(t for t, _ in pieces)}': the program has no "
                         f"string that writes '{fragment}'")
for path, first in first_strings:
    if normal(first) and normal(first) not in normal(shown):
        fail(f"{path} writes a log line with '{first}', which no line under DIAGNOSTICS shows")

if failures:
    sys.exit(1)
print(f"manpage: {len(variables)} variables, {len(settings)} settings, {len(handled)} signals, "
      f"{len(diagnostics)} log lines agree with the program")
