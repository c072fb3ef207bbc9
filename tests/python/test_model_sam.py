"""Model reads cut from a small reference, through the client engine and the reference server,
rendered as SAM by the library, and checked by readers nobody here wrote.

samtools must accept the records and count them as the reads say; pysam must find each read
where it was cut from, on its strand, with its methylated CGs likely modified and its other
CGs unlikely; the BED lines of each record must be the intervals it overlaps. The program that
makes the records is named by MODEL_SAM_PROGRAM, the reference and BED file live in
FERRY_TEST_DATA.
"""

import re
import subprocess

import pysam
import pytest

from conftest import MODEL_SAM, REFERENCE, TARGETS, program

# Both strands; across BED intervals and between them; one inside the repeat (ferry_ctg1
# 1000-1600 is also ferry_ctg2 1500-2100), one chimera of two contigs, one read from nowhere.
CUTS = [
    "ferry_ctg1:60:520:+",
    "ferry_ctg1:320:450:-",
    "ferry_ctg1:2150:900:+",
    "ferry_ctg1:3100:850:-",
    "ferry_ctg2:120:760:-",
    "ferry_ctg2:2300:600:+",
    "ferry_ctg1:1150:380:+",
    "ferry_ctg1:2450:450:+,ferry_ctg2:350:450:-",
]
NOWHERE = 480
# On the 0-255 scale: every methylated CG at least even odds and every other one below them,
# and nearly all of them confidently so (a short dwell in noise leaves the odd one less sure).
EVEN_ODDS = 128
LIKELY = 230
UNLIKELY = 25
CONFIDENT_SHARE = 0.95


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    work = tmp_path_factory.mktemp("model_reads")
    truth_path = work / "truth.tsv"
    bed_path = work / "bed.tsv"
    args = [program(MODEL_SAM), "--reference", REFERENCE, "--bed", TARGETS, "--truth", str(truth_path),
            "--bed-out", str(bed_path), "--nowhere", str(NOWHERE), "--seed", "5"]
    for cut in CUTS:
        args += ["--cut", cut]
    result = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    sam_path = work / "reads.sam"
    sam_path.write_text(result.stdout)
    truth = {}
    for line in truth_path.read_text().splitlines():
        name, segments, methylated, cgs = line.split("\t")
        truth[name] = {
            "segments": [] if segments.startswith("nowhere") else [
                (c, int(s), int(l), strand) for c, s, l, strand in (seg.split(":") for seg in segments.split(","))],
            "methylated": set() if methylated == "-" else {int(p) for p in methylated.split(",")},
            "cgs": set() if cgs == "-" else {int(p) for p in cgs.split(",")},
        }
    bed_lines = {}
    for line in bed_path.read_text().splitlines():
        name, flag, bed_line = line.split("\t", 2)
        bed_lines.setdefault((name, int(flag)), []).append(bed_line)
    with pysam.AlignmentFile(str(sam_path), "r") as sam:
        records = list(sam.fetch(until_eof=True))
    return {"sam": sam_path, "truth": truth, "records": records, "bed_lines": bed_lines}


def primary(run, name):
    found = [r for r in run["records"] if r.query_name == name and not r.is_secondary and not r.is_supplementary]
    assert len(found) == 1, name
    return found[0]


def samtools(*args):
    return subprocess.run(["samtools", *args], capture_output=True, text=True, timeout=60)


def test_samtools_reads_every_record_and_its_counts_add_up(run):
    viewed = samtools("view", "-h", str(run["sam"]))
    assert viewed.returncode == 0 and viewed.stderr == "", viewed.stderr
    as_bam = subprocess.run(["samtools", "view", "-b", str(run["sam"])], capture_output=True, timeout=60)
    assert as_bam.returncode == 0 and as_bam.stderr == b"", as_bam.stderr
    flagstat = samtools("flagstat", str(run["sam"]))
    assert flagstat.returncode == 0, flagstat.stderr
    counts = {}
    for line in flagstat.stdout.splitlines():
        # "N + M label" or "N + M label (percentages)"
        match = re.match(r"(\d+) \+ (\d+) (.+?)(?: \(.*)?$", line)
        if match:
            counts[match.group(3)] = int(match.group(1))
    records = run["records"]
    reads = len(run["truth"])
    assert reads == len(CUTS) + 1
    assert counts["in total"] == len(records)
    assert counts["primary"] == reads
    assert counts["in total"] == counts["primary"] + counts["secondary"] + counts["supplementary"]
    assert counts["secondary"] == sum(r.is_secondary for r in records) >= 1, "the repeat aligns twice"
    assert counts["supplementary"] == sum(r.is_supplementary for r in records) >= 1, "the chimera aligns in two parts"
    assert counts["primary mapped"] == reads - 1, "all but the read from nowhere"


def places(run, name):
    """(contig, start, end, reverse) of every alignment of a read."""
    return {(r.reference_name, r.reference_start, r.reference_end, r.is_reverse)
            for r in run["records"] if r.query_name == name and not r.is_unmapped}


def near(place, segment):
    contig, start, length, strand = segment
    return (place[0] == contig and abs(place[1] - start) <= 3 and abs(place[2] - (start + length)) <= 3
            and place[3] == (strand == "-"))


def test_reads_align_where_they_were_cut_on_their_strand(run):
    for name, truth in run["truth"].items():
        segments = truth["segments"]
        record = primary(run, name)
        if not segments:
            assert record.is_unmapped, name
            continue
        found = places(run, name)
        # Every segment is found, and nothing else: a chimera's halves, a repeat's two copies.
        for segment in segments:
            assert any(near(place, segment) for place in found), (name, segment, found)
        if len(segments) == 1 and record.mapping_quality > 0:
            assert near((record.reference_name, record.reference_start, record.reference_end, record.is_reverse),
                        segments[0]), name
            assert len(found) == 1, name


def test_methylated_cgs_are_read_back_likely_modified_and_the_others_unlikely(run):
    calls_made = 0
    confident = 0
    for name, truth in run["truth"].items():
        record = primary(run, name)
        assert record.get_tag("MN") == len(record.query_sequence), name
        # In the read's own orientation, whatever the strand it aligned on.
        mods = {key: dict(positions) for key, positions in record.modified_bases_forward.items()}
        assert set(mods) == {("C", 0, "m")}, (name, set(mods))
        calls = mods[("C", 0, "m")]
        assert set(calls) == truth["cgs"], name
        for position, probability in calls.items():
            if position in truth["methylated"]:
                assert probability >= EVEN_ODDS, (name, position, probability)
                confident += probability >= LIKELY
            else:
                assert probability < EVEN_ODDS, (name, position, probability)
                confident += probability <= UNLIKELY
            calls_made += 1
    assert calls_made > 100
    assert confident >= CONFIDENT_SHARE * calls_made


def read_bed(path):
    intervals = []
    with open(path) as bed:
        for line in bed:
            line = line.rstrip("\n")
            if not line or line.startswith("track"):
                continue
            contig, start, end = line.split("\t")[:3]
            intervals.append((contig, int(start), int(end), line))
    return intervals


def test_bed_lines_are_the_intervals_each_alignment_overlaps(run):
    intervals = read_bed(TARGETS)
    hits = 0
    for record in run["records"]:
        if record.is_unmapped:
            continue
        expected = [line for contig, start, end, line in intervals
                    if contig == record.reference_name and start < record.reference_end and record.reference_start < end]
        assert run["bed_lines"].get((record.query_name, record.flag), []) == expected, record.query_name
        hits += len(expected)
    assert hits >= 3, "the cuts are meant to hit several intervals"
