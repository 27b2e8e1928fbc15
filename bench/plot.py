#!/usr/bin/env python3
"""Draws the bench's figures with gnuplot from what the benches recorded, into bench/plots/ beside
bench/RESULTS.md (made, not kept: git ignores the folder):

  cgi.svg      the cost of one CGI request: the program beside the same answer in C (the
               per-request table)
  fastcgi.svg  requests per second under nginx and lighttpd by responder and connection count,
               the static file among them (the FastCGI tables)
  cluster.svg  answers per 100 ms over each fault run behind the load balancers, the fault's
               window shaded (plots/cluster-timeline.tsv, which bench/cluster.sh records; without it,
               not drawn)

The benches run it after writing their part; alone it redraws all three.
  bench/plot.py
"""
import csv
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "RESULTS.md")
PLOTS = os.path.join(HERE, "plots")
TIMELINE = os.path.join(PLOTS, "cluster-timeline.tsv")
FONT = 'font "sans,11" noenhanced'


def table_after(text, line):
    """The rows, as dicts, of the first Markdown table after the line that starts so."""
    at = text.index(line)
    rows = re.search(r"^\|.*?(?=\n\n|\n?\Z)", text[at:], re.M | re.S).group(0).splitlines()
    names = [cell.strip() for cell in rows[0].strip("|").split("|")]
    return [dict(zip(names, (cell.strip() for cell in row.strip("|").split("|")))) for row in rows[2:]]


def number(cell):
    return float(re.match(r"[\d.]+", cell.replace(",", "")).group(0))


def gnuplot(script, name):
    subprocess.run(["gnuplot"], input=f"set terminal svg {FONT} size {script[0]}\n"
                   f"set output '{os.path.join(PLOTS, name)}'\n" + script[1],
                   text=True, check=True)


def quoted(text):
    return '"' + text.replace('"', "'") + '"'


def cgi(text):
    rows = table_after(text, "| program | what | median wall |")
    data = "\n".join(f"{i} {number(r['median wall'])} {quoted(r['program'])}" for i, r in enumerate(rows))
    measured = re.search(r"^Measured (.*?), by", text, re.M).group(1)
    gnuplot(("1000,560", f"""
set title "One CGI request, the whole process (median wall time; {measured})"
set ylabel "microseconds per request (log scale)"
set logscale y
set yrange [100:30000]
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -35 nomirror
set grid ytics
unset key
$data << EOD
{data}
EOD
plot $data using 1:2:xtic(3) with boxes lc rgb "#4477aa", \\
     $data using 1:2:(sprintf("%d", $2)) with labels offset 0,0.8
"""), "cgi.svg")


def fastcgi(text):
    section = text[text.index("## FastCGI responders under nginx and lighttpd"):]
    measured = re.search(r"^Measured (\S+)", section, re.M).group(1)
    panels = []
    for server in ("nginx", "lighttpd"):
        rows = table_after(section, f"Under {server}:")
        served = list(dict.fromkeys(r["served"] for r in rows))
        blocks = []
        for name in served:
            points = [(r["connections"], number(r["requests/s"])) for r in rows if r["served"] == name]
            blocks.append("\n".join(f"{c} {rps}" for c, rps in points))
        data = "\n\n\n".join(blocks)
        plots = ", ".join(
            f"$d{server} index {i} using 1:2 with linespoints title {quoted(name)}"
            + (' lw 3 dt 2 lc rgb "black"' if name == "the deck as a static file" else
               ' lw 3 lc rgb "#cc3311"' if name == "wapdeck.cgi ×1" else
               ' lw 2 lc rgb "#ee7733"' if name.startswith("wapdeck.cgi") else " lw 1")
            for i, name in enumerate(served))
        panels.append(f"""
$d{server} << EOD
{data}
EOD
set title "under {server}"
plot {plots}
""")
    gnuplot(("1200,560", f"""
set multiplot layout 1,2 title "Requests per second by responder and connections (wrk on 127.0.0.1; {measured})"
set logscale xy
set xrange [0.8:80]
set yrange [100:100000]
set xtics ("1" 1, "16" 16, "64" 64)
set xlabel "connections"
set ylabel "requests per second (log scale)"
set grid
set key bottom right font ",8" spacing 0.9
""" + "".join(panels) + "unset multiplot\n"), "fastcgi.svg")


def cluster():
    with open(TIMELINE) as f:
        runs = list(csv.DictReader(f, delimiter="\t"))
    fronts = list(dict.fromkeys(r["front"] for r in runs))
    faults = list(dict.fromkeys(r["fault"] for r in runs))
    top = max(int(c) for r in runs for c in r["answers_per_100ms"].split(","))
    panels = []
    for fault in faults:
        for front in fronts:
            run = next(r for r in runs if r["front"] == front and r["fault"] == fault)
            start = int(run["start_ms"])
            counts = run["answers_per_100ms"].split(",")[:-1]  # the last 100 ms, cut short
            data = "\n".join(f"{i / 10:.1f} {c}" for i, c in enumerate(counts))
            window = ""
            if int(run["fault_from_ms"]):
                begin, end = ((int(run[k]) - start) / 1000 for k in ("fault_from_ms", "fault_to_ms"))
                window = (f'set object 1 rect from {begin:.2f}, graph 0 to {end:.2f}, graph 1 '
                          'fc rgb "#ffbbbb" fs solid 0.6 noborder behind\n')
            panels.append(f"""unset object 1
{window}set title {quoted(f"{front}: {fault}")} font ",9"
$d << EOD
{data}
EOD
plot $d using 1:2 with steps lc rgb "#4477aa" notitle
""")
    gnuplot((f"1200,{190 * len(faults) + 60}", f"""
set multiplot layout {len(faults)},{len(fronts)} title "Answers per 100 ms, 64 connections; the fault's time shaded (cluster-timeline.tsv)"
set yrange [0:{top * 1.1:.0f}]
set xlabel "seconds" offset 0,0.5 font ",8"
set ylabel "answers" font ",8"
set tics font ",8"
set grid
""" + "".join(panels) + "unset multiplot\n"), "cluster.svg")


def main():
    text = open(RESULTS).read()
    os.makedirs(PLOTS, exist_ok=True)
    cgi(text)
    fastcgi(text)
    if os.path.exists(TIMELINE):
        cluster()


if __name__ == "__main__":
    main()
