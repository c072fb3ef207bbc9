"""ferry-playback end to end: reads simulated from a reference with targets are played back
faster than real time and each read's decision is checked against where it truly came from.

FERRY_SIMULATE_PROGRAM and FERRY_PLAYBACK_PROGRAM name the programs of the build under test.
"""

import csv
import json
import os
import random
import subprocess

import pytest

from conftest import PLAYBACK, SIMULATE, program

CHUNK_BASES = 150  # bases of signal a first chunk holds at most (0.4 s at 5000 samples/s, >= 2 strides a base)


def write_reference(path, seed=5):
    generator = random.Random(seed)
    contigs = {"chr_a": 120000, "chr_b": 80000}
    with open(path, "w") as fasta:
        for name, length in contigs.items():
            bases = "".join(generator.choice("ACGT") for _ in range(length))
            fasta.write(">%s\n" % name)
            for i in range(0, length, 80):
                fasta.write(bases[i:i + 80] + "\n")


def read_truth(path):
    """{read_id: (contig, start, end, strand)} from ferry-simulate's truth.fasta."""
    truth, name = {}, None
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if line.startswith(">"):
                fields = line[1:].split()
                name = fields[0]
                origin = next(f for f in fields if f.startswith("origin="))[len("origin="):]
                contig, start, strand = origin.rsplit(":", 2)
                truth[name] = [contig, int(start), None, strand]
            elif name:
                truth[name][2] = truth[name][1] + len(line)
    return {name: tuple(value) for name, value in truth.items()}


def read_bed(path):
    regions = []
    with open(path) as lines:
        for line in lines:
            fields = line.split("\t")
            regions.append((fields[0], int(fields[1]), int(fields[2])))
    return regions


def inside(regions, contig, start, end):
    return any(c == contig and s <= start and end <= e for c, s, e in regions)


def distance(regions, contig, start, end):
    return min([max(s - end, start - e, 0) for c, s, e in regions if c == contig] or [10 ** 9])


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    folder = tmp_path_factory.mktemp("playback")
    reference = str(folder / "reference.fasta")
    write_reference(reference)
    reads = folder / "reads"
    # Targets cover a tenth of the reference in 4 kb regions; reads average 2.5 kb.
    subprocess.run([program(SIMULATE), "--output", str(reads), "--reference", reference,
                    "--targets", "0.1:4000", "--reads", "70", "--lengths", "lognormal:2500:800", "--seed", "11"],
                   check=True, timeout=120, capture_output=True)
    return folder, reference, reads


def play(simulated, name, *extra):
    folder, reference, reads = simulated
    output = folder / name
    result = subprocess.run([program(PLAYBACK), str(reads), "--align-ref", reference,
                             "--targets", str(reads / "targets.bed"), "--output", str(output), "--channels", "6",
                             "--speed", "10", "--max-chunks", "3", "--progress-interval", "0.5", *extra],
                            capture_output=True, text=True, timeout=300)
    return result, output


def decisions_of(output):
    with open(output / "decisions.tsv") as tsv:
        return list(csv.DictReader(tsv, delimiter="\t"))


def classify(simulated, rows):
    """Reads whose first bases on their strand lie inside a target, and reads far from every target."""
    _, _, reads = simulated
    truth = read_truth(reads / "truth.fasta")
    regions = read_bed(reads / "targets.bed")
    starting_inside, far = [], []
    for row in rows:
        contig, start, end, strand = truth[row["read_id"]]
        first = (start, start + CHUNK_BASES) if strand == "+" else (end - CHUNK_BASES, end)
        if inside(regions, contig, *first):
            starting_inside.append(row)
        elif distance(regions, contig, start, end) > 500:
            far.append(row)
    return starting_inside, far, truth, regions


def test_enrich_keeps_reads_starting_in_a_target_ejects_reads_far_from_all_and_enriches(simulated):
    # Five times real time: a decision 100 ms late on a loaded machine is half a second of
    # sequencing of an off-target read, which the enrichment bound below still absorbs.
    result, output = play(simulated, "enrich", "--speed", "5")
    assert result.returncode == 0, result.stderr
    assert "ferry-playback: " in result.stderr and "decided" in result.stderr, "progress on standard error"
    final = result.stdout.strip().splitlines()[-1]
    assert final.startswith("ferry-playback: 70 reads on 6 channels") and "enrichment" in final

    rows = decisions_of(output)
    assert len(rows) == 70 and len({row["read_id"] for row in rows}) == 70
    starting_inside, far, truth, regions = classify(simulated, rows)
    assert len(starting_inside) >= 3 and len(far) >= 20, "the simulated run must hold both kinds of read"
    for row in starting_inside:
        assert row["decision"] == "keep" and row["on_target"] == "1", row
        assert row["sequenced_samples"] == row["read_samples"], "a kept read plays to its end"
    for row in far:
        assert row["decision"] == "eject" and row["on_target"] == "0", row
        assert int(row["sequenced_samples"]) < int(row["read_samples"]) or row["late"] == "1", row
    for row in rows:
        if row["decision"] != "none":
            assert 1 <= int(row["chunks_used"]) <= 3
            assert 0 < int(row["samples_at_decision"]) <= int(row["read_samples"])
            assert float(row["decision_latency_ms"]) >= 0

    # The enrichment from the truth: the on-target share of the samples sequenced over the
    # share had every read played to its end. Ejecting the off-target reads after a chunk or
    # two must raise it well above what any drawing of these reads could give by chance.
    def on_target(row):
        contig, start, end, _ = truth[row["read_id"]]
        return distance(regions, contig, start, end) == 0

    def share(column):
        total = sum(int(row[column]) for row in rows)
        return sum(int(row[column]) for row in rows if on_target(row)) / total

    true_enrichment = share("sequenced_samples") / share("read_samples")
    assert true_enrichment > 2.0, true_enrichment
    with open(output / "summary.json") as summary_file:
        summary = json.load(summary_file)
    # The program's own figure counts a read on target by its chunk's alignment, so it differs
    # from the truth's (reads that run into a target from outside are on target by the truth).
    assert summary["enrichment"] > 2.0, summary
    assert summary["decisions"]["keep"] == sum(row["decision"] == "keep" for row in rows)
    assert summary["bases"] < summary["bases_without"]
    # CPU per thread is taken while the client's threads still run: its worker is there, and
    # the playback's own threads (its loop and the reader) are counted apart from the client's.
    names = {thread["name"] for thread in summary["threads"]}
    assert {"client_worker", "ferry-playback", "playback_read"} <= names, names
    client = sum(t["cpu_seconds"] for t in summary["threads"] if t["name"] in ("client_worker", "conn_state_ntfy")
                 or t["name"].startswith("ZMQbg/"))
    assert abs(summary["client_threads_cpu_seconds"] - client) < 0.01, summary
    assert summary["playback_threads_cpu_seconds"] > 0, summary

    with open(output / "yield.tsv") as tsv:
        yields = list(csv.DictReader(tsv, delimiter="\t"))
    assert abs(float(yields[-1]["on_target_bases"]) - summary["on_target_bases"]) <= 1
    assert abs(float(yields[-1]["bases_without"]) - summary["bases_without"]) <= 1
    html = (output / "playback.html").read_text()
    for section in ("Sequenced bases", "Decisions", "Decision latency", "Read lengths", "On-target yield over time"):
        assert "<h2>%s" % section in html


def test_deplete_ejects_reads_starting_in_a_target_and_keeps_the_others(simulated):
    result, output = play(simulated, "deplete", "--mode", "deplete", "--max-reads", "40")
    assert result.returncode == 0, result.stderr
    rows = decisions_of(output)
    assert len(rows) == 40
    starting_inside, far, _, _ = classify(simulated, rows)
    assert starting_inside and far
    for row in starting_inside:
        assert row["decision"] == "eject", row
    for row in far:
        assert row["decision"] == "keep", row
        assert row["sequenced_samples"] == row["read_samples"]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return str(path)


def test_bad_input_is_refused_with_its_reason_before_anything_runs(simulated, tmp_path):
    folder, reference, reads = simulated
    targets = str(reads / "targets.bed")
    foreign = write(tmp_path / "foreign.bed", "chr_a\t10\t500\nchr_zz\t100\t200\n")
    outside = write(tmp_path / "outside.bed", "chr_b\t79000\t81000\n")
    garbage = tmp_path / "garbage"
    garbage.mkdir()
    write(garbage / "reads_0.blow5", "not a signal file")
    unreadable = write(tmp_path / "unreadable.fasta", ">chr_a\nACGT\n")
    os.chmod(unreadable, 0)
    cases = [
        ("a missing BED", [str(reads), "--align-ref", reference, "--targets", str(tmp_path / "none.bed")],
         "cannot read the targets"),
        ("a BED naming a contig not in the reference", [str(reads), "--align-ref", reference, "--targets", foreign],
         "contig 'chr_zz' is not in the reference"),
        ("a BED region beyond its contig", [str(reads), "--align-ref", reference, "--targets", outside],
         "is not inside chr_b"),
        ("no reference", [str(reads), "--targets", targets], "--align-ref is required"),
        ("a reference that is not there", [str(reads), "--align-ref", str(tmp_path / "none.fa"), "--targets", targets],
         "cannot read the reference"),
        ("an unreadable signal file", [str(garbage), "--align-ref", reference, "--targets", targets], "reads_0.blow5"),
        ("no input", ["--align-ref", reference, "--targets", targets], "no input"),
        ("a bad mode", [str(reads), "--align-ref", reference, "--targets", targets, "--mode", "both"],
         "--mode takes enrich or deplete"),
    ]
    if os.geteuid() != 0:  # root reads anything
        cases.append(("an unreadable reference", [str(reads), "--align-ref", unreadable, "--targets", targets],
                      "reference"))
    for name, args, reason in cases:
        output = tmp_path / ("out-" + name.replace(" ", "-"))
        result = subprocess.run([program(PLAYBACK), *args, "--output", str(output)],
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 2, (name, result.stderr)
        assert reason in result.stderr, (name, result.stderr)
        assert not (output / "decisions.tsv").exists(), name
