"""The command-line tools as a new user meets them: versions, refused values, messages that say
why, servers that cannot be reached or come and go, and BED hits written out.

Uses the programs and fixtures of test_ferry_basecall.py, plus FERRY_QUERY_PROGRAM,
FERRY_DEMO_PROGRAM and READFERRY_PACKAGE_VERSION (the version CMake gives the package).
"""

import collections
import os
import resource
import shutil
import signal
import subprocess
import time

import pysam
import pytest

from conftest import (BASECALL, CALL, DEMO, QUERY, REFERENCE, SERVER, SIMULATE, TARGETS, assert_calls_are_truth,
                      interrupt_once_rows_are_written, read_fastq, read_summary, run, simulate, start_server)

PACKAGE_VERSION = os.environ.get("READFERRY_PACKAGE_VERSION", "")


def read_fasta(path):
    contigs, name = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith(">"):
                name = line[1:].split()[0]
                contigs[name] = []
            elif name:
                contigs[name].append(line.strip())
    return {name: "".join(parts) for name, parts in contigs.items()}


def reverse_complement(bases):
    return bases[::-1].translate(str.maketrans("ACGT", "TGCA"))


@pytest.mark.parametrize("program", ["ferry-basecall", "ferry-simulate", "ferry-server", "ferry-query", "ferry-demo"])
def test_every_tool_prints_its_version_and_the_library_version(program):
    path = {"ferry-basecall": BASECALL, "ferry-simulate": SIMULATE, "ferry-server": SERVER, "ferry-query": QUERY,
            "ferry-demo": DEMO}[program]
    assert PACKAGE_VERSION, "READFERRY_PACKAGE_VERSION is not set"
    result = run([path, "--version"], timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "%s %s (readferry package %s)" % (program, PACKAGE_VERSION, PACKAGE_VERSION)
    assert lines[1].startswith("readferry library ") and ", client API " in lines[1], lines


def refused(args, *expected):
    result = run(args, timeout=60)
    assert result.returncode == 2, result.stdout + result.stderr
    for text in expected:
        assert text in result.stderr, result.stderr
    assert "usage: " in result.stderr, result.stderr
    return result


@pytest.mark.parametrize("option, value, expected", [
    ("--min-qscore", "-1", "--min-qscore: -1 is outside 0 to 93"),
    ("--min-qscore", "1e3", "--min-qscore: 1e3 is outside 0 to 93"),
    ("--modbase-threshold", "200", "--modbase-threshold: 200 is outside 0 to 100"),
    ("--modbase-threshold", "-5", "--modbase-threshold: -5 is outside 0 to 100"),
])
def test_ferry_basecall_refuses_values_out_of_range_with_the_usage(simulated, tmp_path, option, value, expected):
    folder, _ = simulated
    refused([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), option, value], expected)
    assert not (tmp_path / "out").exists()


def test_a_reference_path_with_a_separator_of_the_connection_string_is_refused_by_name(simulated, tmp_path):
    folder, _ = simulated
    odd = tmp_path / "ref>v2.fasta"
    shutil.copy(REFERENCE, odd)
    refused([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), "--align-ref", str(odd)],
            "--align-ref: '%s' holds a '>'" % odd)


@pytest.mark.parametrize("args, expected", [
    (["--barcode-kit", "NOPE"], "--barcode-kit: unknown kit 'NOPE' (the kits are FRY-BC12, FRY-BC96"),
    (["--barcode-kit", "FRY-BC12", "--barcodes", "20"], "--barcodes: FRY-BC12 has 12 barcodes, not 20"),
    (["--reference", REFERENCE, "--lengths", "3000:4500"],
     "--lengths: MAX 4500 is longer than every contig of %s (the longest has 4000 bases)" % REFERENCE),
    (["--reference", REFERENCE, "--lengths", "lognormal:5000:100"], "--lengths: the mean 5000 is longer than every"),
])
def test_ferry_simulate_refuses_what_it_cannot_make_with_the_usage(tmp_path, args, expected):
    refused([SIMULATE, "--output", str(tmp_path / "out"), "--reads", "3", *args], expected)
    assert not (tmp_path / "out" / "truth.fasta").exists()


def test_ferry_simulate_cuts_long_inserts_from_contigs_that_hold_them_at_0_based_starts(tmp_path):
    help_text = run([SIMULATE, "--help"]).stdout
    assert "START and the methylated POSITIONS count from 0" in help_text
    # Only the first contig (4000 bases) holds inserts of 3500 to 3800; the second has 3000.
    truth = simulate(tmp_path / "long", "--reads", "12", "--lengths", "3500:3800", "--seed", "3")
    contigs = read_fasta(REFERENCE)
    for read_id, (bases, notes) in truth.items():
        contig, start, strand = notes["origin"].split(":")
        assert notes["coordinates"] == "0-based", read_id
        assert contig == "ferry_ctg1" and 3500 <= len(bases) <= 3800, (read_id, notes, len(bases))
        cut = contigs[contig][int(start):int(start) + len(bases)]
        assert bases == (cut if strand == "+" else reverse_complement(cut)), read_id


def test_ferry_demo_and_ferry_query_take_help_as_help_and_refuse_bad_numbers(tmp_path):
    for program in (DEMO, QUERY):
        result = run([program, "--help"], timeout=10)
        assert result.returncode == 0, result.stderr
        assert result.stdout.startswith("usage: "), result.stdout
    refused([DEMO, "ipc://" + str(tmp_path / "nobody"), "many"], "READS: 'many' is not a whole number")
    refused([QUERY, "ipc://" + str(tmp_path / "nobody"), "-5"], "TIMEOUT_MS: '-5' is not a whole number")


def test_an_empty_signal_file_is_skipped_as_empty(simulated, tmp_path):
    folder, truth = simulated
    inputs = tmp_path / "inputs"
    shutil.copytree(folder / "blow5", inputs)
    (inputs / "empty.blow5").write_bytes(b"")
    result = run([BASECALL, str(inputs), "--output", str(tmp_path / "out"), *CALL])
    assert result.returncode == 3, result.stdout + result.stderr
    assert "cannot open %s: the file is empty" % (inputs / "empty.blow5") in result.stderr
    assert_calls_are_truth(read_fastq(tmp_path / "out"), truth)


def small_files():
    # Writes past 16 KiB fail with EFBIG instead of killing the process with SIGXFSZ.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))


def test_a_call_file_that_cannot_be_written_is_named_with_the_reason(simulated, tmp_path):
    folder, _ = simulated
    result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), *CALL, "--min-qscore", "0"],
                 preexec_fn=small_files)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "cannot write %s: File too large" % (tmp_path / "out" / "pass" / "reads.fastq") in result.stderr


def test_an_unreachable_server_fails_within_the_connection_timeout(simulated, tmp_path):
    folder, _ = simulated
    address = "ipc://" + str(tmp_path / "nowhere.sock")
    started = time.monotonic()
    # The request and reconnect timeouts are left at their defaults (2 s, 300 s). Nothing can
    # answer there, so the short connection timeout is safe; the bound on the time leaves room
    # for a slow start under load and still catches a wait for the reconnect window.
    result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), "--address", address,
                  "--connection-timeout", "2000"], timeout=120)
    elapsed = time.monotonic() - started
    assert result.returncode == 1, result.stdout + result.stderr
    assert "cannot basecall through %s" % address in result.stderr
    assert "No server answered at %s within 2000 ms (the connection timeout)" % address in result.stderr
    assert elapsed < 60, elapsed


def test_with_several_servers_those_that_answer_call_every_read_and_the_others_are_named_once(simulated, tmp_path):
    folder, truth = simulated
    live = "ipc://" + str(tmp_path / "live.sock")
    dead = "ipc://" + str(tmp_path / "dead.sock")
    server = start_server(live, "--quiet")
    try:
        started = time.monotonic()
        # The one connection timeout serves both: long enough for the live server to answer on a
        # loaded machine; the dead one is given up after it, well before the 300 s reconnect window.
        result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), *CALL, "--clients", "2",
                      "--address", dead + "," + live, "--connection-timeout", "15000", "--min-qscore", "0"],
                     timeout=240)
        elapsed = time.monotonic() - started
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    named = [line for line in result.stderr.splitlines() if dead in line]
    assert len(named) == 1, result.stderr
    assert named[0].startswith("ferry-basecall: warning: going on without %s: [timed_out] No server answered" % dead)
    assert live not in result.stderr
    assert elapsed < 120, elapsed
    assert_calls_are_truth(read_fastq(tmp_path / "out"), truth)


def test_a_server_lost_and_restarted_is_reported_lost_and_back(simulated, tmp_path):
    folder, truth = simulated
    address = "ipc://" + str(tmp_path / "server.sock")
    # Slow, so that reads are still out when it is killed.
    server = start_server(address, "--quiet", "--delay-ms", "150", "--workers", "1")
    out = tmp_path / "out"
    basecall = subprocess.Popen([BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--address", address,
                                 "--min-qscore", "0", "--query-timeout", "500", "--reconnect-timeout", "60"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        summary = out / "summary.tsv"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (summary.exists() and len(summary.read_text().splitlines()) > 3):
            time.sleep(0.05)
        server.kill()
        server.wait()
        time.sleep(2)
        # The killed server left its socket file; the new one replaces it.
        server = start_server(address, "--quiet")
        stdout, stderr = basecall.communicate(timeout=180)
    finally:
        basecall.kill()
        server.kill()
        server.wait()
    assert basecall.returncode == 0, stdout + stderr
    lost = "ferry-basecall: lost the server at %s; trying to get it back for up to 60 s" % address
    back = "ferry-basecall: the server at %s is back" % address
    lines = stderr.splitlines()
    assert lost in lines and back in lines, stderr
    assert lines.index(lost) < lines.index(back)
    assert_calls_are_truth(read_fastq(out), truth)


def read_bed(path):
    intervals = []
    with open(path) as f:
        for line in f.read().splitlines():
            if line and not line.startswith("track"):
                fields = line.split("\t")
                intervals.append((fields[0], int(fields[1]), int(fields[2]), fields[3], fields[5]))
    return intervals


@pytest.mark.parametrize("output", ["fastq", "bam"])
def test_bed_hits_are_written_beside_the_summary_and_counted_in_it(simulated, tmp_path, output):
    folder, truth = simulated
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--min-qscore", "0",
                  "--align-ref", REFERENCE, "--bed-file", TARGETS] + (["--bam"] if output == "bam" else []))
    assert result.returncode == 0, result.stderr
    with open(out / "bed_hits.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0].split("\t") == ["read_id", "alignment", "alignment_direction", "bed_contig", "bed_start",
                                    "bed_end", "bed_name", "bed_strand"]
    hits = collections.defaultdict(list)
    for line in lines[1:]:
        read_id, kind, direction, contig, start, end, name, strand = line.split("\t")
        hits[read_id].append((kind, direction, contig, int(start), int(end), name, strand))

    # The intervals each primary alignment overlaps, from where the summary places it.
    intervals = read_bed(TARGETS)
    rows = read_summary(out)
    expected_total = 0
    for row in rows:
        contig, begin, end = row["alignment_genome"], int(row["alignment_genome_start"]), int(row["alignment_genome_end"])
        assert contig == truth[row["read_id"]][1]["origin"].split(":")[0], row
        expected = sorted((contig, s, e, name, bed_strand) for c, s, e, name, bed_strand in intervals
                          if c == contig and s < end and begin < e)
        primary = [hit for hit in hits[row["read_id"]] if hit[0] == "primary"]
        assert sorted(hit[2:] for hit in primary) == expected, row["read_id"]
        assert all(hit[1] == row["alignment_direction"] for hit in primary), row["read_id"]
        expected_total += len(expected)
    assert expected_total >= 10, "the reads are meant to hit several intervals"

    assert {row["read_id"]: int(row["bed_hits"]) for row in rows} == {r: len(hits[r]) for r in truth}
    if output == "bam":
        with pysam.AlignmentFile(str(out / "pass" / "reads.bam"), "rb", check_sq=False) as f:
            pg = [pg for pg in f.header.to_dict()["PG"] if pg["ID"] == "ferry-basecall"][0]
        assert pg["VN"] == PACKAGE_VERSION
        assert pg["DS"].startswith("readferry library ")


def test_without_a_bed_file_there_is_no_bed_hits_file_and_the_count_is_a_dash(simulated, tmp_path):
    folder, _ = simulated
    result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path), *CALL])
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "bed_hits.tsv").exists()
    assert {row["bed_hits"] for row in read_summary(tmp_path)} == {"-"}


def test_a_resumed_run_keeps_the_bed_hits_of_the_reads_its_summary_lists_once(simulated, tmp_path):
    folder, truth = simulated
    address = "ipc://" + str(tmp_path / "server.sock")
    # A slow server, so that the first run is surely interrupted in the middle.
    server = start_server(address, "--quiet", "--delay-ms", "60", "--workers", "1")
    out = tmp_path / "out"
    args = [BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--min-qscore", "0", "--address", address,
            "--align-ref", REFERENCE, "--bed-file", TARGETS]
    try:
        assert len(interrupt_once_rows_are_written(args, out)) < len(truth)
        second = run(args + ["--resume"])
        assert second.returncode == 0, second.stderr
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
    rows = read_summary(out)
    assert sorted(row["read_id"] for row in rows) == sorted(truth)
    with open(out / "bed_hits.tsv") as f:
        lines = f.read().splitlines()
    assert lines[0].startswith("read_id\t")
    counted = collections.Counter(line.split("\t")[0] for line in lines[1:])
    assert {row["read_id"]: int(row["bed_hits"]) for row in rows} == {r: counted.get(r, 0) for r in truth}
    assert sum(counted.values()) >= 10


# Choosing what to call: the server's configurations and --modified-bases.


def test_ferry_query_lists_the_configurations_of_a_server(tmp_path):
    address = "ipc://" + str(tmp_path / "server.sock")
    server = start_server(address, "--quiet")
    try:
        result = run([QUERY, address, "--configs"])
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
    assert result.returncode == 0, result.stderr
    rows = [line.split("\t") for line in result.stdout.splitlines()]
    assert rows == [
        ["ferry_dna_fast", "ferry_dna_fast@v1.2", "-", "simplex"],
        ["ferry_dna_hac", "ferry_dna_hac@v1.2", "-", "simplex"],
        ["ferry_dna_duplex", "ferry_dna_duplex@v1.0", "-", "duplex"],
        ["ferry_dna_hac_5mCG", "ferry_dna_hac@v1.2", "5mCG (ferry_dna_hac@v1.2_5mCG@v1)", "simplex"],
        ["ferry_rna_fast", "ferry_rna_fast@v0.9", "-", "simplex"],
    ]
    # Nothing answers there any more.
    gone = run([QUERY, address, "--configs", "300"])
    assert gone.returncode == 1 and gone.stdout == ""
    assert gone.stderr.startswith("ferry-query: cannot ask the server at %s for its configurations" % address)


def test_ferry_query_takes_the_endpoint_the_server_printed_and_says_why_it_cannot_connect(tmp_path):
    server = subprocess.Popen([SERVER, "--address", "tcp://127.0.0.1:*", "--quiet"], stdout=subprocess.PIPE, text=True)
    try:
        printed = server.stdout.readline().split()[-1]
        assert printed.startswith("tcp://127.0.0.1:"), printed
        answered = run([QUERY, printed])
        assert answered.returncode == 0, answered.stdout + answered.stderr
        for query in ("server information", "server statistics", "barcode kits", "server internal state"):
            assert query + ": success" in answered.stdout
        refused = run([QUERY, "tcp://127.0.0.1"])
        assert refused.returncode == 1
        assert refused.stderr == "ferry-query: failed: cannot connect to tcp://127.0.0.1: invalid endpoint (no port)\n"
        # Nobody there: one line naming the endpoint, not four failures.
        port = printed.rsplit(":", 1)[1]
        server.kill()
        server.wait()
        gone = run([QUERY, printed, "300"])
        assert gone.returncode == 1 and gone.stdout == ""
        assert gone.stderr == "ferry-query: timed_out: Failed to establish connection with address: tcp://127.0.0.1:%s\n" % port
    finally:
        server.kill()
        server.wait()


def test_modified_bases_picks_the_configuration_of_the_model_that_calls_them(simulated, tmp_path):
    folder, truth = simulated
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "blow5"), "--output", str(out), "--config", "ferry_dna_hac",
                  "--modified-bases", "5mCG", "--bam", "--min-qscore", "0", "--quiet"])
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    with pysam.AlignmentFile(str(out / "pass" / "reads.bam"), "rb", check_sq=False) as f:
        assert [rg["ID"] for rg in f.header.to_dict()["RG"]] == ["ferry0model0run_ferry_dna_hac_5mCG"]
        records = list(f)
    # Half the CGs of the model reads carry 5mC: only the 5mCG configuration calls them, as C.
    assert {r.query_name for r in records} == set(truth)
    assert all(r.get_forward_sequence() == truth[r.query_name][0] for r in records)
    assert any(r.modified_bases for r in records if "methylated" in truth[r.query_name][1])
    assert "--modified-bases\t5mCG\n" in (out / "run_options.tsv").read_text()


@pytest.mark.parametrize("config,mods", [("ferry_dna_fast", "5mCG"), ("ferry_dna_hac", "6mA")])
def test_modified_bases_the_server_cannot_call_are_refused_with_its_list(simulated, tmp_path, config, mods):
    folder, _ = simulated
    result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out"), "--config", config,
                  "--modified-bases", mods])
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert "has no configuration calling %s with %s" % (mods, config) in lines[0]
    assert lines[0].endswith("its configurations with modified bases: ferry_dna_hac_5mCG (5mCG with ferry_dna_hac@v1.2)")
    assert not (tmp_path / "out").exists()
