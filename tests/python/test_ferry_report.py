"""ferry-report and the report.html every ferry-basecall run writes, as a reader sees them.

Each report is opened in headless Chromium: the layout of every plot is measured in the page,
a screenshot is taken, and each plot's box in the screenshot must hold coloured pixels (data
drawn, not an empty frame or a broken image); the figures printed beside the plots are read from
the page and compared with what this test computes from the summary itself. The programs are
named by FERRY_REPORT_PROGRAM, FERRY_SIMULATE_PROGRAM and FERRY_BASECALL_PROGRAM; the reference
lives in FERRY_TEST_DATA. Screenshots are kept when FERRY_REPORT_SHOTS names a folder.
"""

import html.parser
import json
import os
import random
import shutil
import statistics
import subprocess

import pytest
from matplotlib import image as mpimage

from conftest import BASECALL, REFERENCE, REPORT, SIMULATE, program, run
from conftest import read_summary_file as read_rows

SHOTS = os.environ.get("FERRY_REPORT_SHOTS", "")
WIDTH = 1240
MEASURE = """
<script>
window.addEventListener('load', () => {
  const plots = [];
  for (const section of document.querySelectorAll('section[data-plot]')) {
    const img = section.querySelector('img');
    const r = img.getBoundingClientRect();
    plots.push([section.id, r.left, r.top + window.scrollY, r.width, r.height, img.complete ? img.naturalWidth : 0]);
  }
  const out = document.createElement('pre');
  out.id = 'measured';
  out.textContent = JSON.stringify({plots: plots, height: document.documentElement.scrollHeight});
  document.body.appendChild(out);
});
</script>
"""


def chromium(tmp_path, *args):
    profile = tmp_path / ("profile-%d" % random.randrange(1 << 30))
    result = run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--user-data-dir=" + str(profile), "--force-device-scale-factor=1", "--hide-scrollbars",
                  "--virtual-time-budget=10000", *args], timeout=120)
    shutil.rmtree(profile, ignore_errors=True)
    return result


class Figures(html.parser.HTMLParser):
    """{section id: {figure key: printed text}} and the measured layout, from the page."""

    def __init__(self):
        super().__init__()
        self.figures, self.section, self.key, self.cell, self.measured, self.in_measured = {}, None, None, False, "", False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "section":
            self.section = attrs["id"]
            self.figures[self.section] = {}
        elif tag == "tr" and "data-figure" in attrs:
            self.key = attrs["data-figure"]
        elif tag == "td" and self.key:
            self.cell = True
            self.figures[self.section][self.key] = ""
        elif tag == "pre" and attrs.get("id") == "measured":
            self.in_measured = True

    def handle_endtag(self, tag):
        if tag == "td":
            self.cell, self.key = False, None
        elif tag == "pre":
            self.in_measured = False

    def handle_data(self, data):
        if self.cell:
            self.figures[self.section][self.key] += data
        elif self.in_measured:
            self.measured += data


def open_in_browser(report, tmp_path):
    """(figures, plot boxes) of the page as Chromium lays it out, each box checked in a screenshot."""
    with open(report, encoding="utf-8") as f:
        page = f.read()
    # Self-contained: nothing fetched from anywhere.
    assert "http://" not in page and "https://" not in page and "<link" not in page
    assert all(src.startswith("data:") for src in page.split('src="')[1:])
    measured_page = tmp_path / "measured.html"
    measured_page.write_text(page.replace("</body>", MEASURE + "</body>"), encoding="utf-8")
    dumped = chromium(tmp_path, "--window-size=%d,1000" % WIDTH, "--dump-dom", measured_page.as_uri())
    assert dumped.returncode == 0, dumped.stderr
    parser = Figures()
    parser.feed(dumped.stdout)
    layout = json.loads(parser.measured)
    shot = tmp_path / "shot.png"
    taken = chromium(tmp_path, "--window-size=%d,%d" % (WIDTH, layout["height"]), "--screenshot=" + str(shot),
                     report.as_uri() if hasattr(report, "as_uri") else "file://" + os.path.abspath(report))
    assert taken.returncode == 0 and shot.exists(), taken.stderr
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        shutil.copy(shot, os.path.join(SHOTS, os.path.basename(os.path.dirname(str(report))) + ".png"))
    pixels = mpimage.imread(str(shot))[:, :, :3]
    drawn = {}
    for key, left, top, width, height, natural_width in layout["plots"]:
        assert natural_width > 0 and width > 200 and height > 100, (key, width, height, natural_width)
        box = pixels[int(top):int(top + height), int(left):int(left + width)]
        assert box.shape[0] > 100, (key, box.shape)
        # Data are drawn in saturated colours; axes, text and background are grey.
        coloured = (box.max(axis=2) - box.min(axis=2)) > 0.25
        drawn[key] = int(coloured.sum())
    blank = [key for key, count in drawn.items() if count < 300]
    assert blank == [], drawn
    return parser.figures, set(drawn)


def number(text):
    return float(text.split(" ")[0].replace(",", "").rstrip("%h"))


def n50(lengths):
    """The length at which the reads at least that long hold half the bases."""
    ordered = sorted(lengths)
    total = sum(ordered)
    for i in range(len(ordered)):
        if 2 * sum(ordered[i:]) < total:
            return ordered[i - 1]
    return ordered[-1]


def check_common_figures(figures, rows, length_key, qscore_key):
    lengths = [int(row[length_key]) for row in rows]
    called = [length for length in lengths if length > 0]
    passing = [row for row in rows if row["passes_filtering"] == "TRUE"]
    failing = [row for row in rows if row["passes_filtering"] != "TRUE" and int(row[length_key]) > 0]
    assert number(figures["overview"]["reads"]) == len(rows)
    assert number(figures["overview"]["bases"]) == sum(lengths)
    length_figures = figures["lengths"]
    assert number(length_figures["reads_with_sequence"]) == len(called)
    assert number(length_figures["bases"]) == sum(called)
    assert number(length_figures["n50"]) == n50(called)
    assert number(length_figures["longest"]) == max(called)
    assert number(length_figures["median_length"]) == round(statistics.median(called))
    scores = [float(row[qscore_key]) for row in rows if int(row[length_key]) > 0]
    assert number(figures["qscores"]["median_qscore"]) == pytest.approx(statistics.median(scores), abs=0.006)
    assert number(figures["passfail"]["pass_reads"]) == len(passing)
    assert number(figures["passfail"]["fail_reads"]) == len(failing)
    assert number(figures["passfail"]["pass_bases"]) == sum(int(row[length_key]) for row in passing)
    # Every read of a barcode counts, with a sequence or without.
    barcodes = {}
    for row in rows:
        barcodes[row["barcode_arrangement"]] = barcodes.get(row["barcode_arrangement"], 0) + 1
    assert {key[len("barcode:"):]: number(text) for key, text in figures["barcodes"].items()} == barcodes
    channels = {int(row["channel"]) for row in rows}
    assert number(figures["channels"]["active_channels"]) == len(channels)


@pytest.fixture(scope="module")
def programs():
    program(REPORT, SIMULATE, BASECALL)
    if not shutil.which("chromium"):
        pytest.fail("chromium is not installed (scripts/install-deps installs it)")


def test_every_run_writes_a_report_whose_plots_are_drawn_and_figures_agree_with_its_summary(programs, tmp_path):
    signal = tmp_path / "signal"
    result = run([SIMULATE, "--output", str(signal), "--reads", "120", "--lengths", "lognormal:1500:900", "--seed", "3",
                  "--reference", REFERENCE, "--barcode-kit", "FRY-BC12", "--barcodes", "3"])
    assert result.returncode == 0, result.stderr
    calls = tmp_path / "calls"
    result = run([BASECALL, str(signal), "--output", str(calls), "--bam", "--align-ref", REFERENCE,
                  "--barcode-kits", "FRY-BC12", "--min-qscore", "12.5", "--quiet"])
    assert result.returncode == 0, result.stderr
    assert "warning" not in result.stderr, result.stderr
    figures, plots = open_in_browser(calls / "report.html", tmp_path)

    rows = read_rows(calls / "summary.tsv")
    assert len(rows) == 120
    assert plots == {"lengths", "qscores", "yield", "throughput", "passfail", "barcodes", "alignment", "channels"}
    check_common_figures(figures, rows, "sequence_length_template", "mean_qscore_template")
    # The threshold the run recorded, not the default.
    assert figures["qscores"]["threshold"] == "12.5"
    assert len(figures["barcodes"]) == 3
    # Aligned reads, with the identity the summary gives each.
    identities = [float(row["alignment_identity"]) * 100 for row in rows if row["alignment_identity"] not in ("", "-1")]
    aligned = sum(row["alignment_genome"] not in ("-", "*") for row in rows)
    assert aligned > 100 and len(identities) == aligned
    assert number(figures["alignment"]["aligned_reads"]) == aligned
    assert number(figures["alignment"]["median_identity"]) == pytest.approx(statistics.median(identities), abs=0.006)
    last = max(float(row["start_time"]) for row in rows) / 3600
    assert number(figures["yield"]["last_start"]) == pytest.approx(last, abs=0.006)


def usual_summary(path, run_id, seed, reads):
    """A summary under the usual column names, with pass, fail, unaligned and uncalled reads."""
    rng = random.Random(seed)
    columns = ["read_id", "run_id", "channel", "template_start", "template_duration", "sequence_length_template",
               "mean_qscore_template", "passes_filtering", "barcode_arrangement", "alignment_identity",
               "alignment_accuracy"]
    lines = ["\t".join(columns)]
    for i in range(reads):
        length = 0 if i % 37 == 5 else int(rng.lognormvariate(7.5, 0.8)) + 1
        qscore = 0.0 if length == 0 else round(rng.uniform(4, 25), 2)
        aligned = length > 0 and i % 9 != 0
        lines.append("\t".join([
            "%s-read%d" % (run_id, i), run_id, str(rng.randint(1, 2900)), "%.4f" % rng.uniform(0, 72 * 3600),
            "%.4f" % (length / 400), str(length), "%.2f" % qscore, "TRUE" if qscore >= 10 else "FALSE",
            rng.choice(["barcode01", "barcode02", "unclassified"]),
            "%.4f" % rng.uniform(0.8, 1.0) if aligned else "-1", "%.4f" % rng.uniform(0.75, 1.0) if aligned else "-1"]))
    path.write_text("\n".join(lines) + "\n")


def test_several_summaries_under_the_usual_column_names_make_one_report(programs, tmp_path):
    first, second = tmp_path / "a.tsv", tmp_path / "b.tsv"
    usual_summary(first, "run_a", 1, 400)
    usual_summary(second, "run_b", 2, 300)
    report = tmp_path / "both" / "report.html"
    report.parent.mkdir()
    result = run([REPORT, str(first), str(second), "--output", str(report), "--min-qscore", "10"])
    assert result.returncode == 0, result.stderr
    figures, plots = open_in_browser(report, tmp_path)

    rows = read_rows(first) + read_rows(second)
    assert plots == {"lengths", "qscores", "yield", "throughput", "passfail", "barcodes", "alignment", "channels"}
    check_common_figures(figures, rows, "sequence_length_template", "mean_qscore_template")
    assert number(figures["overview"]["runs"]) == 2
    assert figures["qscores"]["threshold"] == "10"
    uncalled = sum(row["sequence_length_template"] == "0" for row in rows)
    assert uncalled > 0 and number(figures["passfail"]["no_sequence_reads"]) == uncalled
    identities = [float(row["alignment_identity"]) * 100 for row in rows if float(row["alignment_identity"]) >= 0]
    assert number(figures["alignment"]["aligned_reads"]) == len(identities)
    assert number(figures["alignment"]["median_identity"]) == pytest.approx(statistics.median(identities), abs=0.006)
    # A channel above 512: the 3000-channel grid.
    assert figures["channels"]["active_channels"].endswith("of 3,000")

    # One report per barcode.
    only = tmp_path / "barcode02.html"
    result = run([REPORT, str(first), str(second), "--output", str(only), "--barcode", "barcode02"])
    assert result.returncode == 0, result.stderr
    parser = Figures()
    parser.feed(only.read_text())
    expected = sum(row["barcode_arrangement"] == "barcode02" for row in rows)
    assert number(parser.figures["overview"]["reads"]) == expected
    assert set(parser.figures["barcodes"]) == {"barcode:barcode02"}
    # No threshold given or recorded: each summary's lowest passing q-score, said to be inferred.
    lowest = sorted(min(float(row["mean_qscore_template"]) for row in read_rows(path)
                        if row["passes_filtering"] == "TRUE" and row["barcode_arrangement"] == "barcode02")
                    for path in (first, second))
    assert parser.figures["qscores"]["threshold"] == "%g, %g (lowest passing q-score; no threshold recorded)" % (
        lowest[0], lowest[1])


@pytest.mark.parametrize("content, expected", [
    (None, "cannot read"),
    ("", "is empty"),
    ("read_id\tchannel\nr1\t4\n", "no sequence_length or mean_qscore column"),
    ("read_id\tsequence_length\tmean_qscore\nr1\t12x\t9.5\n", ":2: '12x' is not a number"),
    ("read_id\tsequence_length\tmean_qscore\nr1\t120\n", ":2: 2 cells where the header has 3"),
], ids=["missing", "empty", "no_columns", "bad_number", "short_row"])
def test_a_summary_that_cannot_be_read_is_named_and_no_report_is_left(programs, tmp_path, content, expected):
    summary = tmp_path / "summary.tsv"
    if content is not None:
        summary.write_text(content)
    report = tmp_path / "report.html"
    result = run([REPORT, str(summary), "--output", str(report)])
    assert result.returncode == 1
    assert str(summary) in result.stderr and expected in result.stderr, result.stderr
    assert not report.exists() and not (tmp_path / "report.html.part").exists()


@pytest.mark.parametrize("case", ["not_found", "fails"])
def test_a_report_that_cannot_be_made_is_a_warning_and_the_run_still_succeeds(programs, tmp_path, case):
    signal = tmp_path / "signal"
    assert run([SIMULATE, "--output", str(signal), "--reads", "10", "--seed", "4"]).returncode == 0
    # A copy of the program in a folder of its own, with a PATH that has no ferry-report.
    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy(BASECALL, alone / "ferry-basecall")
    if case == "fails":
        (alone / "ferry-report").write_text("#!/bin/sh\necho 'cannot draw' >&2\nexit 4\n")
        (alone / "ferry-report").chmod(0o755)
    result = run([str(alone / "ferry-basecall"), str(signal), "--output", str(tmp_path / "calls"), "--quiet"],
                 env={**os.environ, "PATH": "/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    assert "done: 10 reads called" in result.stdout
    expected = ("ferry-report not found beside this program or on the PATH" if case == "not_found"
                else "ferry-report exited with 4")
    assert "ferry-basecall: warning: no report.html: " in result.stderr and expected in result.stderr, result.stderr
    assert not (tmp_path / "calls" / "report.html").exists()
    assert len(read_rows(tmp_path / "calls" / "summary.tsv")) == 10


@pytest.mark.parametrize("args", [["--no-report"], ["--output", "-"]])
def test_runs_asked_for_no_report_or_streaming_make_none(programs, tmp_path, args):
    signal = tmp_path / "signal"
    assert run([SIMULATE, "--output", str(signal), "--reads", "10", "--seed", "4"]).returncode == 0
    # ferry-report that would leave a trace if it were run at all.
    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy(BASECALL, alone / "ferry-basecall")
    (alone / "ferry-report").write_text("#!/bin/sh\ntouch %s\n" % (tmp_path / "ran"))
    (alone / "ferry-report").chmod(0o755)
    calls = tmp_path / "calls"
    command = [str(alone / "ferry-basecall"), str(signal), "--quiet"] + args
    if "--output" not in args:
        command += ["--output", str(calls)]
    result = subprocess.run(command, capture_output=True, timeout=240, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "ran").exists()
    assert not (calls / "report.html").exists() and not (tmp_path / "report.html").exists()


@pytest.mark.parametrize("tail, reads", [("", 2), ("r3\t40", 2), ("r3\t40\t11.0\n", 3)],
                         ids=["whole", "last_line_cut_short", "last_line_whole"])
def test_a_summary_cut_short_by_a_killed_run_reports_its_whole_lines(programs, tmp_path, tail, reads):
    summary = tmp_path / "summary.tsv"
    summary.write_text("read_id\tsequence_length\tmean_qscore\nr1\t100\t10.0\nr2\t300\t12.0\n" + tail)
    report = tmp_path / "report.html"
    result = run([REPORT, str(summary), "--output", str(report)])
    assert result.returncode == 0, result.stderr
    parser = Figures()
    parser.feed(report.read_text())
    assert number(parser.figures["overview"]["reads"]) == reads


def test_a_summary_without_reads_gives_a_report_that_says_so(programs, tmp_path):
    summary = tmp_path / "summary.tsv"
    summary.write_text("read_id\tsequence_length\tmean_qscore\n")
    report = tmp_path / "report.html"
    result = run([REPORT, str(summary), "--output", str(report)])
    assert result.returncode == 0, result.stderr
    page = report.read_text()
    assert "No reads in these summaries." in page and "<img" not in page
