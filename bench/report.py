#!/usr/bin/env python3
"""The ratio table and chart of one or more benchmark runs.

    report.py [--png FILE] [--title TEXT] RUN.tsv [RUN.tsv ...]

Each RUN.tsv holds the lines of compare_bench and start.sh of one run
("row peer unit better engine peer", tab-separated). For every (row, peer) the
table shows the medians of both figures over the runs and the median of the
per-run ratios engine/peer: for rates, above 1 means the engine is faster; for
sizes ("lower" rows), below 1 means the engine is smaller. The chart draws,
for every line, the engine's advantage (the rate ratio, or the inverse of the
size ratio) on a log scale: right of 1, the engine is ahead.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import tempfile


def read_runs(paths):
    lines = {}  # (row, peer) -> {unit, better, ratios, engine, peer}
    order = []
    for path in paths:
        with open(path) as f:
            for raw in f:
                parts = raw.rstrip("\n").split("\t")
                if len(parts) != 6:
                    continue
                row, peer, unit, better, engine, other = parts
                engine, other = float(engine), float(other)
                key = (row, peer)
                if key not in lines:
                    lines[key] = {"unit": unit, "better": better, "ratios": [], "engine": [],
                                  "peer": []}
                    order.append(key)
                entry = lines[key]
                entry["engine"].append(engine)
                entry["peer"].append(other)
                if other > 0:
                    entry["ratios"].append(engine / other)
    return [(k, lines[k]) for k in order if lines[k]["ratios"]]


def human(value, unit):
    if unit == "bytes":
        return f"{value / 2**20:.1f} MiB"
    if unit == "runs/s":
        return f"{1e3 / value:.2f} ms"
    for div, suffix in ((1e6, "M"), (1e3, "k")):
        if value >= div:
            return f"{value / div:.2f}{suffix} {unit}"
    return f"{value:.1f} {unit}"


def ratio_text(ratio):
    return f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def table(entries, runs):
    out = [f"| workload | peer | engine | peer | engine/peer (median of {runs} run"
           f"{'s' if runs != 1 else ''}) |",
           "|---|---|---|---|---|"]
    for (row, peer), e in entries:
        ratio = statistics.median(e["ratios"])
        note = ""
        if e["better"] == "lower":
            note = " (size: lower is better)" if e["unit"] == "bytes" else " (lower is better)"
        if e["unit"] == "runs/s":
            note = " (time: peer/engine)"
        out.append(f"| {row} | {peer} | {human(statistics.median(e['engine']), e['unit'])} | "
                   f"{human(statistics.median(e['peer']), e['unit'])} | {ratio_text(ratio)}{note} |")
    return "\n".join(out)


def advantages(entries):
    out = []
    for _, e in entries:
        ratio = statistics.median(e["ratios"])
        out.append(ratio if e["better"] == "higher" else 1 / ratio)
    return out


def fraction(x):
    return f"{x:g}" if x >= 1 else f"1/{1 / x:g}"


def chart(entries, png, title):
    peers = []
    for (_, peer), _ in entries:
        if peer not in peers:
            peers.append(peer)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "ratios.dat")
        with open(data, "w") as f:
            n = len(entries)
            for i, ((row, peer), e) in enumerate(entries):
                adv = advantages([((row, peer), e)])[0]
                label = f"{row} / {peer}".replace('"', "'")
                f.write(f'{n - i}\t{adv:.6g}\t{peers.index(peer)}\t"{label}"\n')
        height = 110 + 17 * len(entries)
        clauses = []
        colors = ["#3b6ea5", "#c4622d", "#5a9e4b", "#8b5fa8", "#999999"]
        for j, peer in enumerate(peers):
            clauses.append(
                f"'{data}' using (($3=={j})?$2:1/0):1:(($2<1)?$2:1):(($2<1)?1:$2):($1-0.38):"
                f"($1+0.38):ytic(4) with boxxyerror fill solid 0.8 noborder "
                f"lc rgb '{colors[j % len(colors)]}' title '{peer}'")
        advs = [adv for adv in advantages(entries)]
        lo = 2 ** math.floor(math.log2(min(advs + [0.25]) * 0.9))
        hi = 2 ** math.ceil(math.log2(max(advs + [4]) * 1.1))
        tics = ", ".join(f"'{fraction(2 ** k)}' {2 ** k}"
                         for k in range(int(math.log2(lo)), int(math.log2(hi)) + 1))
        script = f"""
set terminal png size 1000,{height} font 'DejaVuSans,9'
set output '{png}'
set title "{title.replace(chr(34), chr(39)).replace(chr(10), chr(92) + "n")}"
set logscale x 2
set xrange [{lo}:{hi}]
set xtics ({tics})
set xlabel "engine/peer rate ratio (sizes and times: peer/engine); right of 1: the engine is ahead"
set yrange [0.3:{len(entries) + 0.7}]
set ytics scale 0 font 'sans,8'
set grid xtics
set arrow from 1, graph 0 to 1, graph 1 nohead lw 1.5 lc rgb 'black'
unset key
set bmargin 4
set termoption noenhanced
plot {", ".join(clauses)}
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--png")
    ap.add_argument("--title", default="tembra beside its peers")
    ap.add_argument("runs", nargs="+")
    args = ap.parse_args()
    entries = read_runs(args.runs)
    if not entries:
        sys.exit("report.py: no comparison lines in " + " ".join(args.runs))
    print(table(entries, len(args.runs)))
    if args.png:
        chart(entries, args.png, args.title)


if __name__ == "__main__":
    main()
