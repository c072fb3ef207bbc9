"""workflow/Snakefile end to end, run locally by Debian's snakemake with two reference servers.

Model reads cut from the test reference are written by ferry-simulate into several files; the
inputs reach some files by two paths. The workflow shards them, calls each shard through both
servers, and merges: every read must be called exactly once and equal to its truth, the merged
BAMs sorted, accepted by samtools quickcheck and indexed, the summary one row per read, the
report made, and both servers must have called reads. The programs are named by
FERRY_SIMULATE_PROGRAM, FERRY_BASECALL_PROGRAM and FERRY_SERVER_PROGRAM.
"""

import collections
import json
import os
import subprocess

import pysam
import pytest

from conftest import BASECALL, REFERENCE, SERVER, SIMULATE, SNAKEFILE, check_merged_bams, program, read_truth
from conftest import run as run_briefly
from conftest import simulate_formats

READS = 70


def run(args, timeout=300, **kwargs):
    return run_briefly(args, timeout=timeout, **kwargs)


@pytest.fixture
def servers(tmp_path):
    program(SIMULATE, BASECALL, SERVER)
    started = []
    try:
        for name in ("a", "b"):
            address = "ipc://" + str(tmp_path / (name + ".sock"))
            log = open(tmp_path / (name + ".log"), "w")
            # One line per request: which server called reads.
            server = subprocess.Popen([SERVER, "--address", address, "--verbose"], stdout=log, stderr=subprocess.STDOUT)
            started.append((server, address, tmp_path / (name + ".log")))
        for _, _, log in started:
            for _ in range(600):  # up to a minute: a loaded machine may start it slowly
                if "listening on" in log.read_text():
                    break
                subprocess.run(["sleep", "0.1"])
        yield [(address, log) for _, address, log in started]
    finally:
        for server, _, _ in started:
            server.kill()
            server.wait()


def test_the_workflow_calls_every_read_once_through_both_servers_into_sorted_indexed_merged_outputs(servers,
                                                                                                     tmp_path):
    signal = tmp_path / "signal"
    result = run([SIMULATE, "--output", str(signal), "--reads", str(READS), "--lengths", "300:1500", "--seed", "8",
                  "--reference", REFERENCE, "--reads-per-file", "10"])
    assert result.returncode == 0, result.stderr
    truth = {read_id: bases for read_id, (bases, _) in read_truth(signal / "truth.fasta").items()}
    # The same files again through a link to the folder and by a file's own name.
    os.symlink(signal, tmp_path / "again")
    config = {
        "inputs": [str(signal), str(tmp_path / "again"), str(signal / "reads_0.blow5")],
        "output": "merged",
        "shards": 3,
        "servers": [address for address, _ in servers],
        "basecall_options": "--align-ref %s --config ferry_dna_fast --min-qscore 0" % REFERENCE,
        "ferry_basecall": BASECALL,
    }
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    work = tmp_path / "work"
    result = run(["snakemake", "-s", SNAKEFILE, "--configfile", str(tmp_path / "config.yaml"), "--cores", "2",
                  "--directory", str(work)], timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    out = work / "merged"

    # Three shards, each called by a ferry-basecall run of its own.
    shard_rows = []
    for shard in range(3):
        with open(out / "shards" / str(shard) / "summary.tsv") as f:
            rows = f.read().splitlines()[1:]
        assert rows, shard
        shard_rows.append(len(rows))
    assert sum(shard_rows) == READS

    check_merged_bams(out, truth)

    with open(out / "summary.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0].startswith("read_id\tparent_read_id\t")
    ids = collections.Counter(line.split("\t")[0] for line in lines[1:])
    assert set(ids) == set(truth) and set(ids.values()) == {1}
    assert (out / "run_options.tsv").read_text() == (out / "shards" / "0" / "run_options.tsv").read_text()
    report = (out / "report.html").read_text()
    assert '<tr data-figure="reads"><th>Reads</th><td>%d</td></tr>' % READS in report

    for address, log in servers:
        assert "request PASS_READ_BATCH -> BATCH_ACCEPTED" in log.read_text(), address


def test_a_read_in_two_shards_is_refused_by_the_merge(servers, tmp_path):
    signal = tmp_path / "signal"
    result = run([SIMULATE, "--output", str(signal), "--reads", "6", "--seed", "9", "--reads-per-file", "3"])
    assert result.returncode == 0, result.stderr
    # A copy under another name is another file with the same reads.
    copy = tmp_path / "copy"
    copy.mkdir()
    (copy / "copy_0.blow5").write_bytes((signal / "reads_0.blow5").read_bytes())
    config = {"inputs": [str(signal), str(copy)], "output": "merged", "shards": 3,
              "servers": [address for address, _ in servers], "ferry_basecall": BASECALL}
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    result = run(["snakemake", "-s", SNAKEFILE, "--configfile", str(tmp_path / "config.yaml"), "--cores", "2",
                  "--directory", str(tmp_path / "work")], timeout=600)
    assert result.returncode != 0
    assert "the inputs hold it twice" in result.stdout + result.stderr
    assert not (tmp_path / "work" / "merged" / "summary.tsv").exists()


def test_the_workflow_calls_pod5_blow5_and_fast5_inputs_together_each_read_once(servers, tmp_path):
    truth = simulate_formats(tmp_path, (21, 22, 23), 8, {"pod5": 4, "blow5": 4, "fast5": 8})
    # Two folders and a file: what ferry-basecall would be given.
    config = {"inputs": [str(tmp_path / "pod5"), str(tmp_path / "blow5"), str(tmp_path / "fast5" / "reads_0.fast5")],
              "output": "merged", "shards": 3, "servers": [address for address, _ in servers],
              "basecall_options": "--min-qscore 0", "ferry_basecall": BASECALL}
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    result = run(["snakemake", "-s", SNAKEFILE, "--configfile", str(tmp_path / "config.yaml"), "--cores", "2",
                  "--directory", str(tmp_path / "work")], timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    out = tmp_path / "work" / "merged"
    with open(out / "summary.tsv") as f:
        lines = f.read().splitlines()
    column = lines[0].split("\t").index("filename")
    files = collections.Counter(line.split("\t")[column] for line in lines[1:])
    assert files == {"reads_0.pod5": 4, "reads_1.pod5": 4, "reads_0.blow5": 4, "reads_1.blow5": 4, "reads_0.fast5": 8}
    names = collections.Counter()
    for part in ("pass", "fail"):
        with pysam.AlignmentFile(str(out / part / "reads.bam"), "rb", check_sq=False) as f:
            for record in f:
                names[record.query_name] += 1
                assert record.get_forward_sequence() == truth[record.query_name], record.query_name
    assert set(names.values()) == {1}
    assert set(names) == set(truth)


def test_inputs_a_run_would_refuse_stop_the_workflow_naming_each_before_any_job(tmp_path):
    program(SIMULATE, BASECALL)
    (tmp_path / "signal").mkdir()
    result = run([SIMULATE, "--output", str(tmp_path / "signal"), "--reads", "2", "--seed", "3", "--format", "pod5"])
    assert result.returncode == 0, result.stderr
    (tmp_path / "notes.txt").write_text("not signal")
    (tmp_path / "empty").mkdir()
    config = {"inputs": [str(tmp_path / "signal"), str(tmp_path / "notes.txt"), str(tmp_path / "empty")],
              "output": "merged", "ferry_basecall": BASECALL}
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    result = run(["snakemake", "-s", SNAKEFILE, "--configfile", str(tmp_path / "config.yaml"), "--cores", "1",
                  "--directory", str(tmp_path / "work")])
    assert result.returncode != 0
    output = result.stdout + result.stderr
    assert "%s: not a signal file" % (tmp_path / "notes.txt") in output
    assert "%s: a folder without signal files" % (tmp_path / "empty") in output
    assert not (tmp_path / "work" / "merged").exists()
