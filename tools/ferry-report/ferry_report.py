#!/usr/bin/python3
"""ferry-report: one self-contained HTML page of plots and figures from sequencing summaries.

    ferry-report SUMMARY.tsv... --output report.html [--min-qscore Q] [--barcode NAME]... [--title TEXT]

Reads ferry-basecall's summary.tsv (today's columns, and the template_/alignment_/barcode_
columns under their usual names when a summary has them); several summaries make one report.
The plots are SVG embedded as data URIs, so the page needs no network and no other file.
Python with matplotlib (Debian's python3-matplotlib) because the summaries are tables and the
plots are histograms, log axes and a grid: a few lines each, drawn the same on any machine.
Exit codes: 0 written; 1 a summary cannot be read or the page cannot be written; 2 bad
command line.
"""

import argparse
import base64
import gzip
import html
import io
import math
import os
import statistics
import sys

MISSING = {"", "-", "*", "NA", "na", "nan", "NaN", "None", "none"}
# Saturated colours for data, grey for everything else: data is easy to tell from axes.
READS_COLOUR = "#1f6fb4"
BASES_COLOUR = "#e07800"
PASS_COLOUR = "#2a9d3c"
FAIL_COLOUR = "#c8323c"
MARK_COLOUR = "#222222"  # grey like the axes: only data is drawn in colour
# Flow-cell sizes by channel count: (channels, rows, columns) of the grid drawn.
GRIDS = ((126, 9, 14), (512, 16, 32), (3000, 25, 120))


class SummaryError(Exception):
    pass


def first_column(columns, *names):
    for name in names:
        if name in columns:
            return name
    return None


def number(text, kind, where):
    if text in MISSING:
        return None
    try:
        value = kind(text)
    except ValueError:
        raise SummaryError("%s: '%s' is not a number" % (where, text)) from None
    return None if isinstance(value, float) and math.isnan(value) else value


def read_options(folder):
    """The options a ferry-basecall run recorded beside its summary, {} when none."""
    path = os.path.join(folder, "run_options.tsv")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    return dict(line.split("\t", 1) for line in lines[1:] if "\t" in line)


def read_summary(path):
    """Rows of one summary as dicts of parsed values, under the names this tool uses."""
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise SummaryError("cannot read %s: %s" % (path, e.strerror or e)) from None
    lines = text.splitlines()
    # A run killed while writing leaves its last line cut short, without its line feed.
    if len(lines) > 1 and not text.endswith("\n") and len(lines[-1].split("\t")) < len(lines[0].split("\t")):
        lines.pop()
    if not lines:
        raise SummaryError("%s is empty: not a sequencing summary" % path)
    columns = lines[0].split("\t")
    # The usual name first, today's name as the fallback.
    names = {
        "length": first_column(columns, "sequence_length_template", "sequence_length"),
        "qscore": first_column(columns, "mean_qscore_template", "mean_qscore"),
        "start": first_column(columns, "start_time", "template_start"),
        "duration": first_column(columns, "duration", "template_duration"),
        "passes": first_column(columns, "passes_filtering"),
        "channel": first_column(columns, "channel"),
        "run": first_column(columns, "run_id"),
        "barcode": first_column(columns, "barcode_arrangement"),
        "genome": first_column(columns, "alignment_genome"),
        "identity": first_column(columns, "alignment_identity"),
        "accuracy": first_column(columns, "alignment_accuracy"),
    }
    lacking = [label for label, key in (("read_id", "read_id" if "read_id" in columns else None),
                                        ("sequence_length", names["length"]),
                                        ("mean_qscore", names["qscore"])) if key is None]
    if lacking:
        raise SummaryError("%s is not a sequencing summary: no %s column" % (path, " or ".join(lacking)))
    index = {name: i for i, name in enumerate(columns)}
    rows = []
    for number_, line in enumerate(lines[1:], start=2):
        if not line:
            continue
        cells = line.split("\t")
        if len(cells) != len(columns):
            raise SummaryError("%s:%d: %d cells where the header has %d" % (path, number_, len(cells), len(columns)))
        where = "%s:%d" % (path, number_)
        cell = lambda key: cells[index[names[key]]] if names[key] else ""
        passes = cell("passes").strip().lower()
        row = {
            "length": number(cell("length"), int, where) or 0,
            "qscore": number(cell("qscore"), float, where),
            "start": number(cell("start"), float, where),
            "duration": number(cell("duration"), float, where),
            "passes": passes in ("true", "1", "yes", "pass"),
            "channel": number(cell("channel"), int, where),
            "run": cell("run") if cell("run") not in MISSING else "-",
            "barcode": cell("barcode") if cell("barcode") not in MISSING else None,
            "genome": cell("genome") if cell("genome") not in MISSING else None,
            "identity": number(cell("identity"), float, where),
            "accuracy": number(cell("accuracy"), float, where),
        }
        # An unaligned read's identity is often written as -1.
        for key in ("identity", "accuracy"):
            if row[key] is not None and row[key] < 0:
                row[key] = None
        rows.append(row)
    return rows, names


def pass_threshold(path, rows, given):
    """The pass threshold of one summary and where it came from."""
    if given is not None:
        return given, "given"
    recorded = read_options(os.path.dirname(os.path.abspath(path))).get("--min-qscore")
    if recorded not in (None, ""):
        try:
            return float(recorded), "recorded"
        except ValueError:
            pass
    passing = [r["qscore"] for r in rows if r["passes"] and r["qscore"] is not None]
    return (min(passing), "inferred") if passing else (None, "none")


# Figures, as printed: integers with thousands separators, shares with one decimal.
def whole(n):
    return "{:,}".format(int(n))


def share(part, total):
    return "%.1f%%" % (100.0 * part / total) if total else "-"


def n50(lengths):
    total = sum(lengths)
    running = 0
    for length in sorted(lengths, reverse=True):
        running += length
        if 2 * running >= total:
            return length
    return 0


def grid_for(highest_channel):
    for channels, rows, columns in GRIDS:
        if highest_channel <= channels:
            return channels, rows, columns
    columns = math.ceil(math.sqrt(2 * highest_channel))
    return highest_channel, math.ceil(highest_channel / columns), columns


class Page:
    def __init__(self, plt):
        self.plt = plt
        self.sections = []

    def add(self, key, title, figures, plot=None, note=None, caption=""):
        image = ""
        if plot is not None:
            buffer = io.BytesIO()
            plot.savefig(buffer, format="svg", bbox_inches="tight")
            self.plt.close(plot)
            image = base64.b64encode(buffer.getvalue()).decode("ascii")
        self.sections.append((key, title, figures, image, note, caption))


def plain_numbers(axes, log_x=None):
    """Counts as 12,000 rather than 1.2 with a 1e4 above the axis; log ticks at 1, 2 and 5 when
    the values `log_x` span less than two decades (more would crowd), else at powers of ten."""
    from matplotlib import ticker
    axes.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: "{:,.0f}".format(value)
                                                        if value == int(value) else "%g" % value))
    if log_x:
        narrow = max(log_x) < 100 * max(1, min(log_x))
        axes.xaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0) if narrow else (1.0,)))
        axes.xaxis.set_minor_formatter(ticker.NullFormatter())
        axes.xaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: "{:,.0f}".format(value)))


def new_figure(plt, panels=1):
    # One size for every plot, so that text has the same size on the page.
    figure, axes = plt.subplots(1, panels, figsize=(8.4, 3.2))
    for each in (axes if panels > 1 else [axes]):
        plain_numbers(each)
    return figure, axes


def log_bins(values):
    low = max(1, min(values))
    high = max(values)
    if high <= low:
        high = low * 1.5 + 1
    return [low * (high * 1.0001 / low) ** (i / 40) for i in range(41)]


def draw_lengths(page, plt, called):
    lengths = [r["length"] for r in called]
    figures = [("reads_with_sequence", "Reads with a sequence", whole(len(lengths))),
               ("bases", "Bases", whole(sum(lengths))),
               ("mean_length", "Mean length", whole(round(statistics.mean(lengths)))),
               ("median_length", "Median length", whole(round(statistics.median(lengths)))),
               ("n50", "N50", whole(n50(lengths))),
               ("longest", "Longest read", whole(max(lengths)))]
    figure, (left, right) = new_figure(plt, 2)
    bins = log_bins(lengths)
    left.hist(lengths, bins=bins, color=READS_COLOUR)
    left.set_ylabel("reads")
    right.hist(lengths, bins=bins, weights=lengths, color=BASES_COLOUR)
    right.set_ylabel("bases")
    for axes in (left, right):
        axes.set_xscale("log")
        plain_numbers(axes, log_x=lengths)
        axes.set_xlabel("read length (bases, log scale)")
    figure.tight_layout()
    page.add("lengths", "Read lengths", figures, figure, caption="Reads and bases by read length")


def draw_qscores(page, plt, called, thresholds):
    scores = [r["qscore"] for r in called if r["qscore"] is not None]
    if not scores:
        page.add("qscores", "Mean q-scores", [], note="No mean q-score in these summaries.")
        return
    marked = sorted({value for value, _ in thresholds if value is not None})
    sources = {source for value, source in thresholds if value is not None}
    figures = [("median_qscore", "Median of mean q-scores", "%.2f" % statistics.median(scores)),
               ("mean_qscore", "Mean of mean q-scores", "%.2f" % statistics.mean(scores))]
    if marked:
        label = ", ".join("%g" % value for value in marked)
        if sources == {"inferred"}:
            label = "%s (lowest passing q-score; no threshold recorded)" % label
        figures.append(("threshold", "Pass threshold", label))
    figure, axes = new_figure(plt)
    low = min(scores + marked)
    high = max(scores + marked)
    span = max(high - low, 1.0)
    axes.hist(scores, bins=[low - span * 0.02 + i * span * 1.04 / 50 for i in range(51)], color=READS_COLOUR)
    for value in marked:
        axes.axvline(value, color=MARK_COLOUR, linestyle="--", linewidth=1.5, label="pass threshold %g" % value)
    if marked:
        axes.legend(loc="upper center", frameon=False)
    axes.set_xlabel("mean q-score of the read")
    axes.set_ylabel("reads")
    figure.tight_layout()
    page.add("qscores", "Mean q-scores", figures, figure, caption="Reads by mean q-score, pass threshold dashed")


def runs_of(rows):
    runs = {}
    for row in rows:
        if row["start"] is not None:
            runs.setdefault(row["run"], []).append(row)
    # Beyond a few runs separate lines are unreadable: one line for them all.
    if len(runs) > 6:
        runs = {"all runs": [row for group in runs.values() for row in group]}
    return runs


def draw_yield(page, plt, rows):
    runs = runs_of(rows)
    timed = [row for group in runs.values() for row in group]
    if not timed:
        page.add("yield", "Yield over run time", [], note="No start times in these summaries.")
        page.add("throughput", "Throughput", [], note="No start times in these summaries.")
        return None
    end = max(row["start"] for row in timed) / 3600.0
    figures = [("timed_reads", "Reads with a start time", whole(len(timed))),
               ("timed_bases", "Bases", whole(sum(row["length"] for row in timed))),
               ("last_start", "Last read started at", "%.2f h" % end)]
    half = sum(row["length"] for row in timed) / 2.0
    running = 0
    for row in sorted(timed, key=lambda row: row["start"]):
        running += row["length"]
        if running >= half and half > 0:
            figures.append(("half_bases_at", "Half of the bases by", "%.2f h" % (row["start"] / 3600.0)))
            break
    figure, (left, right) = new_figure(plt, 2)
    styles = ["-", "--", ":", "-."]
    for i, (run, group) in enumerate(sorted(runs.items())):
        group = sorted(group, key=lambda row: row["start"])
        hours = [row["start"] / 3600.0 for row in group]
        bases, reads = [], []
        for row in group:
            bases.append((bases[-1] if bases else 0) + row["length"])
            reads.append(len(reads) + 1)
        label = run if len(runs) > 1 else None
        left.step(hours, bases, where="post", color=BASES_COLOUR, linestyle=styles[i % 4], label=label)
        right.step(hours, reads, where="post", color=READS_COLOUR, linestyle=styles[i % 4], label=label)
    left.set_ylabel("bases")
    right.set_ylabel("reads")
    for axes in (left, right):
        axes.set_xlabel("run time (h)")
        axes.set_xlim(left=0)
        if len(runs) > 1:
            axes.legend(frameon=False, fontsize="small")
    figure.tight_layout()
    page.add("yield", "Yield over run time", figures, figure,
             caption="Bases and reads sequenced so far, by the reads' start times")

    # The rate of the same reads, in bins of the run time.
    width = max(end / 30.0, 1.0 / 60)
    count = int(end / width) + 1
    bases_per_bin = [0.0] * count
    reads_per_bin = [0] * count
    for row in timed:
        slot = min(int(row["start"] / 3600.0 / width), count - 1)
        bases_per_bin[slot] += row["length"]
        reads_per_bin[slot] += 1
    edges = [i * width for i in range(count)]
    figures = [("bin_width", "Bin width", "%.2f h" % width),
               ("peak_bases_per_hour", "Peak bases per hour", whole(round(max(bases_per_bin) / width))),
               ("peak_reads_per_hour", "Peak reads per hour", whole(round(max(reads_per_bin) / width)))]
    figure, (left, right) = new_figure(plt, 2)
    left.bar(edges, [b / width for b in bases_per_bin], width=width, align="edge", color=BASES_COLOUR)
    right.bar(edges, [r / width for r in reads_per_bin], width=width, align="edge", color=READS_COLOUR)
    left.set_ylabel("bases per hour")
    right.set_ylabel("reads per hour")
    for axes in (left, right):
        axes.set_xlabel("run time (h)")
    figure.tight_layout()
    page.add("throughput", "Throughput over the run", figures, figure,
             caption="Bases and reads per hour, by the reads' start times")
    return end


def draw_pass_fail(page, plt, rows):
    groups = [("pass", PASS_COLOUR, [r for r in rows if r["passes"]]),
              ("fail", FAIL_COLOUR, [r for r in rows if not r["passes"] and r["length"] > 0])]
    uncalled = [r for r in rows if not r["passes"] and r["length"] == 0]
    if uncalled:
        groups.append(("no sequence", "#8c8c8c", uncalled))
    figures = []
    for name, _, group in groups:
        key = name.replace(" ", "_")
        figures.append((key + "_reads", name.capitalize() + " reads",
                        "%s (%s)" % (whole(len(group)), share(len(group), len(rows)))))
        if name != "no sequence":
            figures.append((key + "_bases", name.capitalize() + " bases", whole(sum(r["length"] for r in group))))
    figure, (left, right) = new_figure(plt, 2)
    names = [name for name, _, _ in groups]
    colours = [colour for _, colour, _ in groups]
    left.bar(names, [len(group) for _, _, group in groups], color=colours)
    right.bar(names, [sum(r["length"] for r in group) for _, _, group in groups], color=colours)
    left.set_ylabel("reads")
    right.set_ylabel("bases")
    figure.tight_layout()
    page.add("passfail", "Pass and fail", figures, figure, caption="Reads and bases that pass the q-score filter")


def draw_barcodes(page, plt, rows):
    counts = {}
    for row in rows:
        if row["barcode"] is not None:
            reads, bases = counts.get(row["barcode"], (0, 0))
            counts[row["barcode"]] = (reads + 1, bases + row["length"])
    if not counts:
        return
    names = sorted(counts, key=lambda name: (name == "unclassified", name))
    figures = [("barcode:" + name, name, "%s reads, %s bases" % (whole(counts[name][0]), whole(counts[name][1])))
               for name in names]
    figure, axes = new_figure(plt)
    axes.bar(range(len(names)), [counts[name][0] for name in names], color=READS_COLOUR)
    axes.set_xticks(range(len(names)))
    axes.set_xticklabels(names, rotation=60, ha="right", fontsize="small")
    axes.set_ylabel("reads")
    figure.tight_layout()
    page.add("barcodes", "Barcodes", figures, figure, caption="Reads by barcode arrangement")


def draw_alignment(page, plt, rows):
    aligned = [r for r in rows if r["genome"] is not None or r["identity"] is not None]
    if not aligned:
        return
    figures = [("aligned_reads", "Aligned reads", "%s (%s)" % (whole(len(aligned)), share(len(aligned), len(rows))))]
    identities = [r["identity"] for r in aligned if r["identity"] is not None]
    if not identities:
        page.add("alignment", "Alignment", figures,
                 note="These summaries have no alignment_identity column: the identity distribution needs it.")
        return
    # A fraction (0 to 1) in the usual summaries; shown as a percentage.
    scale = 100.0 if max(identities) <= 1.0 else 1.0
    percent = [value * scale for value in identities]
    figures.append(("median_identity", "Median identity", "%.2f%%" % statistics.median(percent)))
    figures.append(("mean_identity", "Mean identity", "%.2f%%" % statistics.mean(percent)))
    accuracies = [r["accuracy"] for r in aligned if r["accuracy"] is not None]
    if accuracies:
        accuracy_scale = 100.0 if max(accuracies) <= 1.0 else 1.0
        figures.append(("median_accuracy", "Median accuracy",
                        "%.2f%%" % statistics.median([value * accuracy_scale for value in accuracies])))
    figure, axes = new_figure(plt)
    low = min(percent)
    axes.hist(percent, bins=[low + i * (100.0 - low + 1e-9) / 40 for i in range(41)] if low < 100 else 10,
              color=READS_COLOUR)
    axes.set_xlabel("alignment identity (%)")
    axes.set_ylabel("reads")
    figure.tight_layout()
    page.add("alignment", "Alignment identity", figures, figure, caption="Aligned reads by identity to the reference")


def draw_channels(page, plt, rows):
    per_channel = {}
    for row in rows:
        if row["channel"] is not None and row["channel"] > 0:
            per_channel[row["channel"]] = per_channel.get(row["channel"], 0) + 1
    if not per_channel:
        page.add("channels", "Channel activity", [], note="No channel numbers in these summaries.")
        return
    channels, grid_rows, grid_columns = grid_for(max(per_channel))
    import numpy
    grid = numpy.full((grid_rows, grid_columns), numpy.nan)
    for channel in range(1, channels + 1):
        grid[(channel - 1) // grid_columns, (channel - 1) % grid_columns] = per_channel.get(channel, 0)
    counts = sorted(per_channel.values())
    figures = [("active_channels", "Channels with reads", "%s of %s" % (whole(len(per_channel)), whole(channels))),
               ("median_reads_per_channel", "Median reads per active channel", "%g" % statistics.median(counts)),
               ("most_reads_in_a_channel", "Most reads in one channel", whole(counts[-1]))]
    from matplotlib import ticker
    figure, axes = plt.subplots(figsize=(8.4, max(2.4, 8.4 * grid_rows / grid_columns + 1.2)))
    colours = plt.get_cmap("viridis").copy()
    colours.set_under("#f2f2f2")  # a channel without reads
    picture = axes.imshow(grid, cmap=colours, vmin=0.5, vmax=max(counts[-1], 1.5), interpolation="nearest",
                          aspect="equal")
    axes.set_xticks([])
    axes.set_yticks([])
    # Below the grid, whatever its shape; whole reads only.
    bar = figure.colorbar(picture, ax=axes, label="reads", orientation="horizontal", fraction=0.08, pad=0.04,
                          aspect=40)
    bar.locator = ticker.MaxNLocator(integer=True)
    bar.update_ticks()
    figure.tight_layout()
    page.add("channels", "Channel activity", figures, figure,
             caption="Reads per channel: channels 1 to %d in number order, row by row (%d x %d); "
                     "light grey: no reads" % (channels, grid_rows, grid_columns))


STYLE = """
body { font-family: "DejaVu Sans", sans-serif; margin: 24px; color: #222; background: #fff; max-width: 1180px; }
h1 { font-size: 22px; margin: 0 0 4px 0; }
h2 { font-size: 17px; margin: 0 0 8px 0; }
.sources { font-size: 12px; color: #555; margin-bottom: 16px; }
section { display: flex; gap: 20px; align-items: flex-start; border-top: 1px solid #ddd; padding: 14px 0; }
section .plot { flex: 1 1 auto; min-width: 0; }
section .plot img { width: 100%; max-width: 820px; height: auto; display: block; }
section .plot .caption { font-size: 12px; color: #555; margin-top: 4px; }
section .side { flex: 0 0 320px; }
table.figures { border-collapse: collapse; font-size: 13px; width: 100%; }
table.figures th { text-align: left; font-weight: normal; color: #444; padding: 2px 8px 2px 0; }
table.figures td { text-align: right; font-variant-numeric: tabular-nums; padding: 2px 0; }
.note { font-size: 13px; color: #8a4b00; }
"""


def render(page, title, sources):
    out = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
           "<title>%s</title>" % html.escape(title), "<style>%s</style></head><body>" % STYLE,
           "<h1>%s</h1>" % html.escape(title), "<div class=\"sources\">"]
    for path, count in sources:
        out.append("<div>%s: %s reads</div>" % (html.escape(path), whole(count)))
    out.append("</div>")
    for key, heading, figures, image, note, caption in page.sections:
        out.append("<section id=\"%s\"%s>" % (key, " data-plot" if image else ""))
        if image:
            out.append("<div class=\"plot\"><h2>%s</h2><img alt=\"%s\" src=\"data:image/svg+xml;base64,%s\">"
                       "<div class=\"caption\">%s</div></div>" % (html.escape(heading), html.escape(caption), image,
                                                                  html.escape(caption)))
        else:
            out.append("<div class=\"plot\"><h2>%s</h2></div>" % html.escape(heading))
        out.append("<div class=\"side\"><table class=\"figures\">")
        for figure_key, label, text in figures:
            out.append("<tr data-figure=\"%s\"><th>%s</th><td>%s</td></tr>" % (html.escape(figure_key, quote=True),
                                                                             html.escape(label), html.escape(text)))
        out.append("</table>")
        if note:
            out.append("<p class=\"note\">%s</p>" % html.escape(note))
        out.append("</div></section>")
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def main(argv):
    parser = argparse.ArgumentParser(prog="ferry-report", description=(
        "Makes one self-contained HTML report (plots embedded, readable offline) from one or more "
        "sequencing summaries: read lengths, mean q-scores with the pass threshold, yield and "
        "throughput over run time, pass and fail, barcodes, alignment identity and channel activity."))
    parser.add_argument("summaries", nargs="+", metavar="SUMMARY.tsv",
                        help="summaries (ferry-basecall's summary.tsv or the usual columns; .gz read too)")
    parser.add_argument("--output", "-o", required=True, metavar="REPORT.html")
    parser.add_argument("--min-qscore", type=float, metavar="Q",
                        help="the pass threshold to mark (default: the run_options.tsv beside each summary, "
                             "else the lowest q-score of a passing read)")
    parser.add_argument("--barcode", action="append", metavar="NAME",
                        help="only reads of this barcode arrangement (repeatable): one report per barcode")
    parser.add_argument("--title", default="Sequencing run report")
    args = parser.parse_args(argv)

    rows, thresholds, sources, names = [], [], [], {}
    try:
        for path in args.summaries:
            found, names = read_summary(path)
            if args.barcode:
                found = [row for row in found if row["barcode"] in args.barcode]
            thresholds.append(pass_threshold(path, found, args.min_qscore))
            sources.append((path, len(found)))
            rows.extend(found)
    except SummaryError as e:
        print("ferry-report: %s" % e, file=sys.stderr)
        return 1

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    # Text as paths and a fixed id salt: the same summary gives the same page on any machine.
    matplotlib.rcParams.update({"svg.fonttype": "path", "svg.hashsalt": "ferry-report", "font.size": 9})

    page = Page(plt)
    called = [row for row in rows if row["length"] > 0]
    if rows:
        overview = [("reads", "Reads", whole(len(rows))), ("bases", "Bases", whole(sum(r["length"] for r in rows))),
                    ("runs", "Runs", whole(len({r["run"] for r in rows})))]
        page.add("overview", "Overview", overview)
    else:
        page.add("overview", "Overview", [("reads", "Reads", "0")], note="No reads in these summaries.")
    if called:
        draw_lengths(page, plt, called)
        draw_qscores(page, plt, called, thresholds)
    if rows:
        draw_yield(page, plt, rows)
        draw_pass_fail(page, plt, rows)
        draw_barcodes(page, plt, rows)
        draw_alignment(page, plt, rows)
        draw_channels(page, plt, rows)

    text = render(page, args.title, sources)
    # Whole or not at all: a reader never sees half a page.
    part = args.output + ".part"
    try:
        with open(part, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(part, args.output)
    except OSError as e:
        print("ferry-report: cannot write %s: %s" % (args.output, e.strerror or e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
