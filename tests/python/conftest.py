"""What the suites under tests/python share: the programs the build made (tests/CMakeLists.txt
names each in the environment), running them, the test data, and reading what ferry-simulate
and ferry-basecall write. Test modules import these by name (`from conftest import ...`)."""

import collections
import gzip
import os
import signal
import subprocess
import time

import pytest

SIMULATE = os.environ.get("FERRY_SIMULATE_PROGRAM", "")
BASECALL = os.environ.get("FERRY_BASECALL_PROGRAM", "")
SERVER = os.environ.get("FERRY_SERVER_PROGRAM", "")
QUERY = os.environ.get("FERRY_QUERY_PROGRAM", "")
PLAYBACK = os.environ.get("FERRY_PLAYBACK_PROGRAM", "")
REPORT = os.environ.get("FERRY_REPORT_PROGRAM", "")
DEMO = os.environ.get("FERRY_DEMO_PROGRAM", "")
MODEL_READS = os.environ.get("FERRY_MODEL_READS_PROGRAM", "")
MODEL_SAM = os.environ.get("MODEL_SAM_PROGRAM", "")
SAM_LINES = os.environ.get("SAM_LINES_PROGRAM", "")
BAM_FILE = os.environ.get("BAM_FILE_PROGRAM", "")

DATA = os.environ.get("FERRY_TEST_DATA", "")
REFERENCE = os.path.join(DATA, "ferry_reference.fasta")
TARGETS = os.path.join(DATA, "ferry_targets.bed")
REAL_SIGNAL = os.environ.get("FERRY_REAL_SIGNAL", "")

# Half the CGs of the model reads carry 5mC, which only this configuration reads as C.
CALL = ["--config", "ferry_dna_hac_5mCG"]
# Reads of the shared simulated set (fixture `simulated`).
SIMULATED_READS = 40


def program(*paths):
    """Fails the test unless each path is an executable (a suite run outside ctest lacks them);
    returns the first."""
    for path in paths:
        if not path or not os.access(path, os.X_OK):
            pytest.fail("no program at %r: run the suite through ctest, which names the programs the "
                        "build made in the environment" % path)
    return paths[0]


def run(args, timeout=240, **kwargs):
    """The finished process, its output as text."""
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)


def fastq_records(text, where="FASTQ"):
    """[(read_id, header, sequence, qualities)] of FASTQ text, each record checked for its shape."""
    lines = text.splitlines()
    assert len(lines) % 4 == 0, where
    records = []
    for i in range(0, len(lines), 4):
        assert lines[i].startswith("@") and lines[i + 2] == "+", (where, lines[i : i + 4])
        records.append((lines[i][1:].split(" ")[0], lines[i], lines[i + 1], lines[i + 3]))
    return records


def read_fastq_file(path):
    """The records of one FASTQ file, gzip-compressed or not."""
    path = str(path)
    with open(path, "rb") as f:
        data = f.read()
    text = gzip.decompress(data).decode() if path.endswith(".gz") else data.decode()
    return fastq_records(text, path)


def read_fastq(folder):
    """Every FASTQ record of a run's pass/ and fail/ outputs."""
    return [record for part in ("pass", "fail")
            for record in read_fastq_file(os.path.join(folder, part, "reads.fastq"))]


def summary_rows(text):
    """[{column: value}] of tab-separated text with a header line."""
    lines = text.splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[1:]]


def read_summary_file(path):
    with open(path) as f:
        return summary_rows(f.read())


def read_summary(folder):
    """The rows of a run's summary.tsv."""
    return read_summary_file(os.path.join(folder, "summary.tsv"))


def read_truth(path):
    """{read_id: (bases, {note: value})} from ferry-simulate's truth.fasta."""
    truth = {}
    with open(path) as f:
        lines = f.read().splitlines()
    for header, bases in zip(lines[0::2], lines[1::2]):
        fields = header[1:].split(" ")
        truth[fields[0]] = (bases, dict(field.split("=", 1) for field in fields[1:]))
    return truth


def simulate(folder, *extra):
    """ferry-simulate's reads of the test reference into folder; their truth."""
    result = run([program(SIMULATE), "--output", str(folder), "--reference", REFERENCE, *extra])
    assert result.returncode == 0, result.stderr
    return read_truth(os.path.join(folder, "truth.fasta"))


def assert_calls_are_truth(records, truth):
    """Each read once, each equal to the bases it was made from."""
    counts = collections.Counter(read_id for read_id, _, _, _ in records)
    assert {read_id for read_id, n in counts.items() if n > 1} == set()
    assert set(counts) == set(truth)
    wrong = [read_id for read_id, _, sequence, _ in records if sequence != truth[read_id][0]]
    assert wrong == []


def start_server(address, *extra):
    """A reference server listening at address (the caller ends it)."""
    server = subprocess.Popen([program(SERVER), "--address", address, *extra], stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    assert "listening on" in line, line
    return server


def interrupt_once_rows_are_written(args, out, rows=3):
    """Runs ferry-basecall (`args`, writing into `out`) and stops it with SIGINT once its summary
    lists `rows` reads, as a user's Ctrl-C would; checks it ended as interrupted. The caller
    gives it a slow server, so that the stop falls in the middle of the run."""
    first = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    summary = os.path.join(out, "summary.tsv")

    def written():
        if not os.path.exists(summary):
            return False
        with open(summary) as f:
            return len(f.read().splitlines()) > rows

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not written():
        time.sleep(0.05)
    first.send_signal(signal.SIGINT)
    stdout, stderr = first.communicate(timeout=60)
    assert first.returncode == 130, stderr
    assert "interrupted" in stdout
    done = read_summary(out)
    assert len(done) >= rows
    return done


def resume_after_cut(args, out, kept):
    """As if the run `args` had stopped after its first `kept` reads: its summary keeps their rows
    only (the later calls stay in the outputs), and the run resumed must count them as done."""
    summary = os.path.join(out, "summary.tsv")
    with open(summary) as f:
        lines = f.read().splitlines(keepends=True)
    assert len(lines) > kept + 1, "the run called too few reads to be cut after %d" % kept
    with open(summary, "w") as f:
        f.write("".join(lines[: kept + 1]))
    result = run(args + ["--resume"])
    assert result.returncode == 0, result.stderr
    assert "%d done earlier" % kept in result.stdout
    return result


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    """(folder, truth) of model reads as BLOW5 and FAST5, three files per format so that a
    folder of several files is walked."""
    program(SIMULATE, BASECALL, SERVER)
    folder = tmp_path_factory.mktemp("simulated")
    truth = simulate(folder, "--reads", str(SIMULATED_READS), "--lengths", "200:900", "--seed", "11", "--format",
                     "both", "--reads-per-file", "15", "--methylated", "0.5")
    assert len(truth) == SIMULATED_READS
    return folder, truth


# SAM records as text.
def tags_of(line):
    """Tag name -> (type, value) of a SAM record's optional fields; a tag written twice fails."""
    tags = {}
    for field in line.split("\t")[11:]:
        name, kind, value = field.split(":", 2)
        assert name not in tags, "tag %s written twice in %r" % (name, line)
        tags[name] = (kind, value)
    return tags


def same_value(kind, ours, theirs):
    """Whether two texts of a tag of this type hold the same value (floats to six digits)."""
    if kind == "f":
        return float(ours) == pytest.approx(float(theirs), rel=1e-6)
    if kind == "B" and ours[:1] == "f":
        return [float(v) for v in ours.split(",")[1:]] == pytest.approx(
            [float(v) for v in theirs.split(",")[1:]], rel=1e-6)
    return ours == theirs


# The workflow (workflow/Snakefile), run locally and through SLURM.
SNAKEFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "workflow", "Snakefile")


def simulate_formats(folder, seeds, reads, per_file):
    """Model reads in POD5, BLOW5 and FAST5 (folder/<format>, `reads` each, per_file[format]
    a file), no read id shared: {id: bases}."""
    truth = {}
    for seed, kind in zip(seeds, ("pod5", "blow5", "fast5")):
        made = simulate(folder / kind, "--reads", str(reads), "--lengths", "300:900", "--seed", str(seed),
                        "--reads-per-file", str(per_file[kind]), "--format", kind)
        assert not set(made) & set(truth)
        truth.update({read_id: bases for read_id, (bases, _) in made.items()})
    return truth


def check_merged_bams(out, truth):
    """The workflow's merged pass/ and fail/ BAMs: accepted by samtools, coordinate sorted and
    indexed (the index agreeing with the records), every read of truth once with its bases."""
    import pysam

    names = collections.Counter()
    for part in ("pass", "fail"):
        bam = str(out / part / "reads.bam")
        check = run(["samtools", "quickcheck", "-v", bam])
        assert check.returncode == 0, check.stdout + check.stderr
        assert (out / part / "reads.bam.bai").exists()
        idxstats = run(["samtools", "idxstats", bam])
        assert idxstats.returncode == 0, idxstats.stderr
        with pysam.AlignmentFile(bam, "rb") as f:
            assert f.header.to_dict()["HD"]["SO"] == "coordinate"
            assert f.has_index()
            last = (-1, -1)
            for record in f:
                if not record.is_unmapped:
                    here = (record.reference_id, record.reference_start)
                    assert here >= last, (record.query_name, here, last)
                    last = here
                if record.is_secondary or record.is_supplementary:
                    continue
                names[record.query_name] += 1
                assert record.get_forward_sequence() == truth[record.query_name], record.query_name
            mapped = sum(int(line.split("\t")[2]) for line in idxstats.stdout.splitlines())
            assert mapped == f.mapped
    assert {name for name, count in names.items() if count > 1} == set()
    assert set(names) == set(truth)
