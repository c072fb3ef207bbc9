"""ferry-simulate and ferry-basecall end to end, as a user runs them.

Model reads cut from the test reference are written as BLOW5 and FAST5 by ferry-simulate, with
the bases and origin of each read in truth.fasta; ferry-basecall calls them through the
embedded reference server (or a ferry-server child process) and its FASTQ, BAM and summary are
checked against that truth, the BAM by samtools and pysam. The programs are named by
FERRY_SIMULATE_PROGRAM, FERRY_BASECALL_PROGRAM and FERRY_SERVER_PROGRAM; the reference lives in
FERRY_TEST_DATA, and the real signal files of the shared data folder in FERRY_REAL_SIGNAL.
"""

import collections
import datetime
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pysam
import pytest

from conftest import (BASECALL, CALL, REAL_SIGNAL, REFERENCE, SERVER, SIMULATE, assert_calls_are_truth, fastq_records,
                      interrupt_once_rows_are_written, read_fastq, read_fastq_file, read_summary, read_summary_file,
                      resume_after_cut, run, simulate, start_server)
from conftest import SIMULATED_READS as READS


@pytest.fixture(scope="module")
def blow5_calls(simulated, tmp_path_factory):
    folder, _ = simulated
    out = tmp_path_factory.mktemp("blow5_calls")
    result = run([BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--min-qscore", "0"])
    return result, out


def test_fastq_holds_every_read_once_equal_to_its_truth_with_a_summary_line_each(simulated, blow5_calls):
    _, truth = simulated
    result, out = blow5_calls
    assert result.returncode == 0, result.stderr
    records = read_fastq(out)
    assert_calls_are_truth(records, truth)
    for _, header, sequence, qualities in records:
        assert len(qualities) == len(sequence)
        for field in ("parent_read_id=", "run_id=ferry0model0run", "channel=", "start_time=", "qs="):
            assert field in header, header

    summary = read_summary(out)
    assert sorted(row["read_id"] for row in summary) == sorted(truth)
    for row in summary:
        assert row["parent_read_id"] == row["read_id"]
        assert row["filename"].endswith(".blow5")
        assert int(row["sequence_length"]) == len(truth[row["read_id"]][0])
        assert row["passes_filtering"] == "TRUE"
        assert float(row["duration"]) > 0
    assert "done: %d reads called" % READS in result.stdout


def test_fast5_and_blow5_inputs_give_the_same_calls(simulated, blow5_calls, tmp_path):
    folder, _ = simulated
    _, blow5_out = blow5_calls
    # A threshold between two middle q-scores of the reads, so that both halves get reads and
    # no score (printed to two decimals) lies on it.
    scores = sorted({float(row["mean_qscore"]) for row in read_summary(blow5_out)})
    threshold = round((scores[len(scores) // 2 - 1] + scores[len(scores) // 2]) / 2, 4)
    # Through two clients, which share the reads between them.
    result = run([BASECALL, str(folder / "fast5"), "--output", str(tmp_path), *CALL, "--min-qscore", str(threshold),
                  "--clients", "2"])
    assert result.returncode == 0, result.stderr
    for part, passes in (("pass", True), ("fail", False)):
        with open(tmp_path / part / "reads.fastq") as f:
            scores = [float(line.split(" qs=")[1].split(" ")[0]) for line in f.read().splitlines()[0::4]]
        assert scores, part
        assert all((score >= threshold) == passes for score in scores), (part, scores)
    assert all((float(row["mean_qscore"]) >= threshold) == (row["passes_filtering"] == "TRUE")
               for row in read_summary(tmp_path))
    from_fast5 = {read_id: (sequence, qualities) for read_id, _, sequence, qualities in read_fastq(tmp_path)}
    from_blow5 = {read_id: (sequence, qualities) for read_id, _, sequence, qualities in read_fastq(blow5_out)}
    assert len(from_fast5) == READS
    assert from_fast5 == from_blow5
    # The same metadata reached the server from both: channel, mux and start time agree.
    key = lambda row: (row["read_id"], row["channel"], row["mux"], row["start_time"], row["num_samples"])
    assert sorted(map(key, read_summary(tmp_path))) == sorted(map(key, read_summary(blow5_out)))


def test_aligned_bam_is_accepted_by_samtools_and_places_reads_where_they_were_cut(simulated, tmp_path):
    folder, truth = simulated
    result = run([BASECALL, str(folder / "blow5"), "--output", str(tmp_path), "--bam", "--align-ref", REFERENCE,
                  "--moves", *CALL, "--min-qscore", "0"])
    assert result.returncode == 0, result.stderr
    bam = str(tmp_path / "pass" / "reads.bam")
    check = run(["samtools", "quickcheck", "-v", bam])
    assert check.returncode == 0, check.stdout + check.stderr
    view = run(["samtools", "view", "-c", "-F", "0x900", bam])
    assert view.returncode == 0, view.stderr
    assert int(view.stdout) == READS

    with pysam.AlignmentFile(bam, "rb", check_sq=False) as f:
        header = f.header.to_dict()
        assert any(pg.get("ID") == "ferry-basecall" for pg in header.get("PG", []))
        assert {sq["SN"] for sq in header["SQ"]} >= {"ferry_ctg1", "ferry_ctg2"}
        placed = {}
        for record in f:
            if record.is_secondary or record.is_supplementary:
                continue
            contig, start, strand = truth[record.query_name][1]["origin"].split(":")
            assert not record.is_unmapped, record.query_name
            placed[record.query_name] = (record.reference_name, record.reference_start, record.is_reverse)
            assert record.reference_name == contig, record.query_name
            assert abs(record.reference_start - int(start)) <= 5, (record.query_name, record.reference_start, start)
            assert record.is_reverse == (strand == "-")
            assert record.has_tag("mv")
            # Half the CGs were methylated: reads with a CG carry 5mC calls.
            if "methylated" in truth[record.query_name][1]:
                assert record.modified_bases, record.query_name
    assert set(placed) == set(truth)
    rows = read_summary(tmp_path)
    assert all(row["alignment_genome"] == truth[row["read_id"]][1]["origin"].split(":")[0] for row in rows)


def test_resume_after_sigint_completes_the_set_without_duplicates(simulated, tmp_path):
    folder, truth = simulated
    address = "ipc://" + str(tmp_path / "server.sock")
    # A slow server, so that the run is surely interrupted in the middle.
    server = start_server(address, "--delay-ms", "60", "--workers", "1", "--quiet")
    try:
        out = tmp_path / "out"
        args = [BASECALL, str(folder / "blow5"), "--output", str(out), "--address", address, *CALL]
        done_first = {row["read_id"] for row in interrupt_once_rows_are_written(args, out)}
        assert len(done_first) < READS

        # Without --resume the folder is refused and left as it was.
        summary = out / "summary.tsv"
        before = summary.read_text()
        refused = run(args)
        assert refused.returncode == 2
        assert "--resume" in refused.stderr
        assert summary.read_text() == before

        second = run(args + ["--resume"])
        assert second.returncode == 0, second.stderr
        assert "%d done earlier" % len(done_first) in second.stdout
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=30)
    assert_calls_are_truth(read_fastq(out), truth)
    rows = read_summary(out)
    assert sorted(row["read_id"] for row in rows) == sorted(truth)


def test_damaged_files_are_reported_and_skipped_and_the_rest_is_called(simulated, tmp_path):
    folder, truth = simulated
    inputs = tmp_path / "inputs"
    shutil.copytree(folder / "blow5", inputs)
    (inputs / "garbage.blow5").write_bytes(b"this is not a BLOW5 file at all\n" * 40)
    (inputs / "nested").mkdir()
    (inputs / "nested" / "garbage.fast5").write_bytes(b"\x89HDF\r\n\x1a\n" + b"\x00" * 200)
    # A file cut short: the reads before the damage are called, then the file is skipped.
    other = tmp_path / "other"
    other_truth = simulate(other, "--reads", "6", "--lengths", "200:400", "--seed", "99")
    whole = (other / "reads_0.blow5").read_bytes()
    (inputs / "truncated.blow5").write_bytes(whole[: len(whole) * 2 // 3])

    out = tmp_path / "out"
    result = run([BASECALL, str(inputs), "--output", str(out), *CALL])
    assert result.returncode == 3, result.stdout + result.stderr
    for name in ("garbage.blow5", "garbage.fast5", "truncated.blow5"):
        assert name in result.stderr
    # One line per file from the program, none from the libraries underneath.
    assert [line for line in result.stderr.splitlines() if not line.startswith("ferry-basecall: ")] == []
    assert "3 files skipped" in result.stdout

    records = read_fastq(out)
    counts = collections.Counter(read_id for read_id, _, _, _ in records)
    assert max(counts.values()) == 1
    assert set(truth) <= set(counts)
    rescued = set(counts) - set(truth)
    assert rescued < set(other_truth)
    assert all(sequence == {**truth, **other_truth}[read_id][0] for read_id, _, sequence, _ in records)


def slow5_reads(path):
    """{read_id: samples} of a text SLOW5 file, read from its columns."""
    reads = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#read_id"):
                columns = line[1:].rstrip("\n").split("\t")
            elif not line.startswith(("#", "@")):
                fields = line.rstrip("\n").split("\t")
                reads[fields[0]] = int(fields[columns.index("len_raw_signal")])
    return reads


def test_a_folder_of_every_format_and_both_fast5_layouts_is_called_whole(simulated, tmp_path):
    folder, truth = simulated
    if not os.path.isfile(os.path.join(REAL_SIGNAL, "README.md")):
        pytest.fail("FERRY_REAL_SIGNAL does not name the real signal files: %r" % REAL_SIGNAL)
    inputs = tmp_path / "inputs"
    (inputs / "real").mkdir(parents=True)
    shutil.copy(folder / "blow5" / "reads_0.blow5", inputs)
    shutil.copy(folder / "fast5" / "reads_1.fast5", inputs)
    text = simulate(tmp_path / "text", "--reads", "4", "--lengths", "200:400", "--seed", "5", "--format", "slow5")
    shutil.copy(tmp_path / "text" / "reads_0.slow5", inputs)
    # The real files are linked, not copied: an older single-read FAST5, a multi-read one, and
    # a BLOW5 of two read groups.
    for name in ("single_read.fast5", "end_reason1.fast5", "two_rg.blow5"):
        (inputs / "real" / name).symlink_to(os.path.join(REAL_SIGNAL, name))
    real = {"single_read.fast5": {"fe85b517-62ee-4a33-8767-41cab5d5ab39": 20},  # as h5dump shows it
            "end_reason1.fast5": slow5_reads(os.path.join(REAL_SIGNAL, "end_reason1.slow5")),
            "two_rg.blow5": slow5_reads(os.path.join(REAL_SIGNAL, "two_rg.slow5"))}

    out = tmp_path / "out"
    result = run([BASECALL, str(inputs), "--output", str(out), *CALL, "--min-qscore", "0"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 files skipped" in result.stdout
    rows = read_summary(out)
    got = collections.defaultdict(dict)
    for row in rows:
        got[row["filename"]][row["read_id"]] = int(row["num_samples"])
    for name, reads in real.items():
        assert got[name] == reads, name
    # The model reads, a third of them from each of the three files, are called right.
    model = {row["read_id"] for row in rows if row["filename"].startswith("reads_")}
    assert len(model) == 15 + 15 + 4
    assert all(sequence == {**truth, **text}[read_id][0] for read_id, _, sequence, _ in read_fastq(out)
               if read_id in model)


def list_inputs(*inputs, cwd=None):
    result = run([BASECALL, "--list-inputs", *map(str, inputs)], cwd=cwd)
    listed = {}
    for line in result.stdout.splitlines():
        size, path = line.split("\t", 1)
        listed[path] = int(size)
    return result, listed


def test_list_inputs_names_each_file_a_run_calls_once_with_its_size(simulated, tmp_path):
    folder, _ = simulated
    pod5 = tmp_path / "pod5"
    simulate(pod5, "--reads", "4", "--lengths", "200:400", "--seed", "6", "--format", "pod5", "--reads-per-file", "2")
    fast5 = tmp_path / "fast5"
    simulate(fast5, "--reads", "2", "--lengths", "200:400", "--seed", "7", "--format", "fast5")
    (tmp_path / "again").symlink_to(folder, target_is_directory=True)
    # Relative inputs, a folder and a link to it, a file inside it given again, every format.
    inputs = ["pod5", str(folder / "blow5"), "again/blow5", os.path.join(str(folder), "blow5", "reads_0.blow5"),
              "fast5/reads_0.fast5"]
    result, listed = list_inputs(*inputs, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    expected = sorted([str(pod5 / "reads_0.pod5"), str(pod5 / "reads_1.pod5"), str(fast5 / "reads_0.fast5")] +
                      [str(folder / "blow5" / ("reads_%d.blow5" % i)) for i in range(3)])
    # Absolute, as reached (the first path wins), each once; the sizes are the files' own.
    assert sorted(listed) == expected
    assert all(size == os.path.getsize(path) and size > 0 for path, size in listed.items())
    # A run given the same inputs calls exactly the files listed.
    out = tmp_path / "out"
    called = run([BASECALL, *inputs, "--output", str(out), *CALL, "--quiet", "--no-report"], cwd=str(tmp_path))
    assert called.returncode == 0, called.stderr
    assert {row["filename"] for row in read_summary(out)} == {os.path.basename(path) for path in listed}


def test_list_inputs_names_every_bad_input_and_lists_nothing(simulated, tmp_path):
    folder, _ = simulated
    (tmp_path / "notes.txt").write_text("not signal")
    (tmp_path / "empty").mkdir()
    (tmp_path / "only_text").mkdir()
    (tmp_path / "only_text" / "readme.txt").write_text("no reads here")
    result, listed = list_inputs(folder / "blow5", tmp_path / "notes.txt", tmp_path / "empty",
                                 tmp_path / "only_text", tmp_path / "missing.pod5")
    assert result.returncode == 2, result.stdout + result.stderr
    assert listed == {}
    assert result.stderr.splitlines() == [
        "ferry-basecall: %s: not a signal file (.slow5, .blow5, .fast5 or .pod5)" % (tmp_path / "notes.txt"),
        "ferry-basecall: %s: a folder without signal files (.slow5, .blow5, .fast5 or .pod5)" % (tmp_path / "empty"),
        "ferry-basecall: %s: a folder without signal files (.slow5, .blow5, .fast5 or .pod5)"
        % (tmp_path / "only_text"),
        "ferry-basecall: %s: no such file or folder" % (tmp_path / "missing.pod5"),
    ]
    # A run is refused the same inputs alike, before it starts.
    called = run([BASECALL, str(folder / "blow5"), str(tmp_path / "empty"), "--output", str(tmp_path / "out")])
    assert called.returncode == 2
    assert "%s: a folder without signal files" % (tmp_path / "empty") in called.stderr
    assert not (tmp_path / "out").exists()
    refused = run([BASECALL, "--list-inputs", str(folder), "--output", str(tmp_path / "out")])
    assert refused.returncode == 2 and "--list-inputs calls nothing, so it takes no --output" in refused.stderr


def test_a_server_lost_mid_run_leaves_its_reads_to_the_other(simulated, tmp_path):
    folder, truth = simulated
    lasting_address = "ipc://" + str(tmp_path / "lasting.sock")
    dying_address = "ipc://" + str(tmp_path / "dying.sock")
    lasting = start_server(lasting_address)
    # Slow, so that it still holds reads when it dies (about 4 s of work for its half).
    dying = start_server(dying_address, "--delay-ms", "400")
    try:
        out = tmp_path / "out"
        run_ = subprocess.Popen([BASECALL, str(folder / "blow5"), "--output", str(out), *CALL,
                                 "--address", lasting_address + "," + dying_address, "--min-qscore", "0",
                                 "--query-timeout", "5000", "--connection-timeout", "15000",
                                 "--reconnect-timeout", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Killed once reads come back, so that both clients are up (however slow the start) and
        # the dying one still holds reads.
        summary = out / "summary.tsv"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (summary.exists() and len(summary.read_text().splitlines()) > 2):
            time.sleep(0.05)
        dying.kill()
        stdout, stderr = run_.communicate(timeout=240)
        assert run_.returncode == 0, stdout + stderr
        assert "warning: going on without " + dying_address in stderr
        assert_calls_are_truth(read_fastq(out), truth)
    finally:
        for server in (lasting, dying):
            server.kill()
            server.wait()


@pytest.fixture(scope="module")
def tcp_servers():
    """ferry-server on a free loopback port, IPv4 and IPv6, with the endpoints they printed."""
    servers, printed = [], []
    try:
        for address in ("tcp://127.0.0.1:*", "tcp://[::1]:*"):
            server = subprocess.Popen([SERVER, "--address", address, "--quiet"], stdout=subprocess.PIPE, text=True)
            servers.append(server)
            line = server.stdout.readline()
            assert line.startswith("ferry-server listening on tcp://"), line
            printed.append(line.split()[-1])
        yield printed
    finally:
        for server in servers:
            server.kill()
            server.wait()


# Every form of address a user may write: the ones that name a server are called through it,
# the others end the run at once with the endpoint and the reason in words.
ADDRESS_FORMS = [
    ("as_printed", lambda v4, v6: v4, None),
    ("port", lambda v4, v6: v4.rsplit(":", 1)[1], None),
    ("host_port", lambda v4, v6: "127.0.0.1:" + v4.rsplit(":", 1)[1], None),
    ("host_name", lambda v4, v6: "localhost:" + v4.rsplit(":", 1)[1], None),
    ("ipv6_as_printed", lambda v4, v6: v6, None),
    ("ipv6_in_brackets", lambda v4, v6: "[::1]:" + v6.rsplit(":", 1)[1], None),
    ("garbage", lambda v4, v6: "not an address",
     "cannot connect to tcp://localhost:not an address: invalid endpoint (port 'not an address' is not a number"),
    ("no_port", lambda v4, v6: "tcp://127.0.0.1", "cannot connect to tcp://127.0.0.1: invalid endpoint (no port)"),
    ("ipv6_without_brackets", lambda v4, v6: "tcp://::1:" + v6.rsplit(":", 1)[1],
     "invalid endpoint (an IPv6 address goes in brackets"),
    ("unknown_host", lambda v4, v6: "no-such-host.invalid:5555",
     "cannot connect to tcp://no-such-host.invalid:5555: host name 'no-such-host.invalid' cannot be resolved"),
]


@pytest.mark.parametrize("case,address,refusal", ADDRESS_FORMS, ids=[case[0] for case in ADDRESS_FORMS])
def test_every_address_form_is_called_through_or_refused_with_its_reason(simulated, tcp_servers, tmp_path, case,
                                                                          address, refusal):
    folder, truth = simulated
    # One file of the three: a third of the reads is enough to show the calls went through.
    blow5 = sorted((folder / "blow5").iterdir())[0]
    given = address(*tcp_servers)
    started = time.monotonic()
    result = run([BASECALL, str(blow5), "--output", str(tmp_path / "out"), *CALL, "--address", given,
                  "--connection-timeout", "20000"])
    if refusal is None:
        assert result.returncode == 0, result.stderr
        records = read_fastq(tmp_path / "out")
        assert len(records) == 15
        assert all(sequence == truth[read_id][0] for read_id, _, sequence, _ in records)
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        assert refusal in result.stderr
        # Never ZeroMQ's bare exception type.
        assert "zmq::error_t" not in result.stderr
        # Said at once, not after the 20 s a silent server would be given.
        assert time.monotonic() - started < 15


@pytest.mark.parametrize("case", ["unreachable", "unknown_config"])
def test_a_server_that_cannot_be_used_ends_the_run_with_its_reason(simulated, tmp_path, case):
    folder, _ = simulated
    args = [BASECALL, str(folder / "blow5"), "--output", str(tmp_path / "out")]
    if case == "unreachable":
        args += ["--address", "ipc://" + str(tmp_path / "nobody-here"), "--connection-timeout", "500",
                 "--reconnect-timeout", "1", "--query-timeout", "300"]
        expected = ["cannot basecall through ipc://", "nobody-here"]
    else:
        args += ["--config", "no_such_config"]
        expected = ["cannot basecall through the embedded reference server", "basecall_config_unavailable",
                    "no_such_config"]
    started = time.monotonic()
    result = run(args, timeout=120)
    assert result.returncode == 1, result.stdout + result.stderr
    for text in expected:
        assert text in result.stderr
    assert time.monotonic() - started < 60
    assert not (tmp_path / "out" / "summary.tsv").exists()


def test_barcodes_and_poly_a_tails_the_simulator_puts_on_are_found_by_the_server(simulated, tmp_path):
    truth = simulate(tmp_path / "signal", "--reads", "8", "--lengths", "300:600", "--seed", "2",
                     "--barcode-kit", "FRY-BC12", "--barcodes", "4", "--poly-a", "40")
    out = tmp_path / "out"
    result = run([BASECALL, str(tmp_path / "signal"), "--output", str(out), "--barcode-kits", "FRY-BC12",
                  "--estimate-poly-a"])
    assert result.returncode == 0, result.stderr
    rows = read_summary(out)
    assert sorted(row["read_id"] for row in rows) == sorted(truth)
    for row in rows:
        notes = truth[row["read_id"]][1]
        kit, index = notes["barcode"].split(":")
        assert kit == "FRY-BC12"
        assert row["barcode_arrangement"] == "barcode%02d" % int(index), row
        # A flat tail is measured in samples and divided by the read's own dwell per base.
        assert abs(int(row["poly_tail_length"]) - int(notes["poly_a"])) <= 5, row
    # Every barcode used, so that a classifier answering one name for all would fail here.
    assert {row["barcode_arrangement"] for row in rows} == {"barcode01", "barcode02", "barcode03", "barcode04"}


# No input is passed over in silence: folders and files this process may not read, links to
# folders, the same input through two spellings, and the same read in two files.


def blow5_files(simulated):
    folder, _ = simulated
    return sorted((folder / "blow5").glob("*.blow5"))


def assert_final_line(result, files_skipped=0, refused=0, folders_skipped=0):
    expected = "%d file%s skipped, " % (files_skipped, "" if files_skipped == 1 else "s")
    if folders_skipped:
        expected += "%d folder%s skipped, " % (folders_skipped, "" if folders_skipped == 1 else "s")
    expected += "%d reads refused;" % refused
    assert expected in result.stdout, result.stdout


@pytest.fixture(scope="module")
def reads_by_file(simulated, tmp_path_factory):
    """{file name: read ids} of the simulated BLOW5 files, from one call of each file alone."""
    by_file = {}
    for path in blow5_files(simulated):
        out = tmp_path_factory.mktemp("one_file")
        result = run([BASECALL, str(path), "--output", str(out / "calls"), *CALL, "--quiet"])
        assert result.returncode == 0, result.stderr
        by_file[path.name] = {row["read_id"] for row in read_summary(out / "calls")}
    assert sum(len(ids) for ids in by_file.values()) == READS
    return by_file


def unprivileged():
    """A command prefix that runs a program as a user without privileges: root reads every
    file whatever its mode, so a permission test run as root would pass without testing."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    assert setpriv, "setpriv (util-linux) is needed to run ferry-basecall as nobody"
    return [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def sanitizer_environment(folder):
    """The environment with the sanitizers' suppression files copied into `folder`, where a user
    without privileges can read them (the source tree may be private to its owner)."""
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        options = []
        for option in env.get(name, "").split(":"):
            if option.startswith("suppressions="):
                copy = os.path.join(folder, name.lower() + ".supp")
                shutil.copy(option.split("=", 1)[1], copy)
                os.chmod(copy, 0o644)
                option = "suppressions=" + copy
            options.append(option)
        if name in env:
            env[name] = ":".join(options)
    return env


@pytest.fixture
def open_folder():
    """A folder everyone may enter (pytest's are private to their owner), removed at the end."""
    folder = tempfile.mkdtemp(prefix="ferry-basecall-test-")
    os.chmod(folder, 0o755)
    yield folder
    for root, dirs, _ in os.walk(folder):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
    shutil.rmtree(folder)


# (case, path made unreadable, its mode, what standard error says, files and folders skipped)
PERMISSION_CASES = [
    ("unreadable_subfolder", "locked", 0o000, "skipped a folder: {inputs}/locked: Permission denied", 0, 1),
    ("unsearchable_subfolder", "locked", 0o644,
     "skipped a file: {inputs}/locked/reads_2.blow5: Permission denied", 1, 0),
    ("unreadable_file", "locked/reads_2.blow5", 0o000,
     "skipped a file: {inputs}/locked/reads_2.blow5: Permission denied", 1, 0),
]


@pytest.mark.parametrize("case,locked,mode,message,files_skipped,folders_skipped", PERMISSION_CASES,
                         ids=[case[0] for case in PERMISSION_CASES])
def test_what_the_user_may_not_read_is_named_as_such_and_skipped(simulated, reads_by_file, open_folder, case, locked,
                                                                 mode, message, files_skipped, folders_skipped):
    files = blow5_files(simulated)
    assert [path.name for path in files] == ["reads_0.blow5", "reads_1.blow5", "reads_2.blow5"]
    inputs = os.path.join(open_folder, "inputs")
    os.makedirs(os.path.join(inputs, "locked"))
    shutil.copy(files[0], inputs)
    shutil.copy(files[1], inputs)
    shutil.copy(files[2], os.path.join(inputs, "locked"))
    program = os.path.join(open_folder, "ferry-basecall")
    shutil.copy(BASECALL, program)
    for root, dirs, names in os.walk(open_folder):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
        for name in names:
            os.chmod(os.path.join(root, name), 0o755 if name == "ferry-basecall" else 0o644)
    out = os.path.join(open_folder, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)
    os.chmod(os.path.join(inputs, locked), mode)
    # The user the program runs as really is refused the file.
    assert run([*unprivileged(), "cat", os.path.join(inputs, "locked", "reads_2.blow5")]).returncode != 0

    result = run([*unprivileged(), program, inputs, "--output", out, *CALL, "--quiet"],
                 env=sanitizer_environment(open_folder))
    assert result.returncode == 3, result.stdout + result.stderr
    assert "ferry-basecall: " + message.format(inputs=inputs) in result.stderr.splitlines()
    assert "damaged" not in result.stderr
    assert_final_line(result, files_skipped=files_skipped, folders_skipped=folders_skipped)
    assert_calls_are_truth(read_fastq(out), {read_id: simulated[1][read_id]
                                             for name in ("reads_0.blow5", "reads_1.blow5")
                                             for read_id in reads_by_file[name]})


def make_runs(simulated, tmp_path):
    """runs/reads_0.blow5, runs/reads_1.blow5 and runs/sub/reads_2.blow5."""
    files = blow5_files(simulated)
    runs = tmp_path / "runs"
    (runs / "sub").mkdir(parents=True)
    shutil.copy(files[0], runs)
    shutil.copy(files[1], runs)
    shutil.copy(files[2], runs / "sub")
    return runs


# (case, a function that lays out the inputs in tmp_path and gives the INPUT arguments)
def two_spellings(tmp_path, runs):
    return ["runs", "./runs", str(runs) + "/"]


def folder_and_parent(tmp_path, runs):
    return [str(runs / "sub"), "runs"]


def link_to_folder(tmp_path, runs):
    # The run folder is kept elsewhere behind a link, as users do.
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "run").symlink_to(runs, target_is_directory=True)
    return ["links"]


def link_and_target(tmp_path, runs):
    (tmp_path / "also").symlink_to(runs, target_is_directory=True)
    return ["also", "runs"]


def link_loop(tmp_path, runs):
    (runs / "sub" / "up").symlink_to("..", target_is_directory=True)
    (runs / "sub" / "self").symlink_to(".", target_is_directory=True)
    return ["runs"]


def link_to_file(tmp_path, runs):
    (runs / "sub" / "same.blow5").symlink_to(runs / "reads_0.blow5")
    return ["runs"]


SPELLING_CASES = [two_spellings, folder_and_parent, link_to_folder, link_and_target, link_loop, link_to_file]


@pytest.mark.parametrize("layout", SPELLING_CASES, ids=[case.__name__ for case in SPELLING_CASES])
def test_each_input_file_is_called_once_whatever_the_paths_that_reach_it(simulated, tmp_path, layout):
    _, truth = simulated
    runs = make_runs(simulated, tmp_path)
    inputs = layout(tmp_path, runs)
    result = run([BASECALL, *inputs, "--output", "out", *CALL, "--quiet"], cwd=str(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    assert_final_line(result)
    assert_calls_are_truth(read_fastq(tmp_path / "out"), truth)


def test_a_read_met_twice_in_the_input_is_called_once_and_the_other_named(simulated, reads_by_file, tmp_path):
    _, truth = simulated
    runs = make_runs(simulated, tmp_path)
    # The same reads under another file name: a copy, not the same file.
    shutil.copy(runs / "reads_0.blow5", runs / "sub" / "copy.blow5")
    result = run([BASECALL, str(runs), "--output", str(tmp_path / "out"), *CALL, "--quiet"])
    assert result.returncode == 3, result.stdout + result.stderr
    duplicates = reads_by_file["reads_0.blow5"]
    for read_id in duplicates:
        assert ("ferry-basecall: refused read %s of %s: met before in %s" %
                (read_id, runs / "sub" / "copy.blow5", runs / "reads_0.blow5")) in result.stderr.splitlines()
    assert_final_line(result, refused=len(duplicates))
    assert_calls_are_truth(read_fastq(tmp_path / "out"), truth)
    assert len(read_summary(tmp_path / "out")) == READS


def slow5_with_read_ids(folder, ids):
    """Model reads in an uncompressed SLOW5 file whose first reads take `ids` instead of their
    own. Gives the file and the truth of every read under the id it has in the file."""
    truth = simulate(folder, "--reads", str(len(ids) + 4), "--lengths", "200:400", "--seed", "5",
                     "--format", "slow5", "--no-compression")
    path = folder / "reads_0.slow5"
    lines = path.read_bytes().split(b"\n")
    records = [i for i, line in enumerate(lines) if line and not line.startswith((b"#", b"@"))]
    renamed = {}
    for i, read_id in zip(records, ids):
        old, rest = lines[i].split(b"\t", 1)
        lines[i] = read_id.encode() + b"\t" + rest
        renamed[old.decode()] = read_id
    path.write_bytes(b"\n".join(lines))
    return path, {renamed.get(read_id, read_id): value for read_id, value in truth.items()}


def read_calls(folder, bam):
    """{read_id: sequence} of every call under pass/ and fail/, each read once."""
    if not bam:
        records = read_fastq(folder)
        assert len({read_id for read_id, _, _, _ in records}) == len(records)
        return {read_id: sequence for read_id, _, sequence, _ in records}
    calls = {}
    for part in ("pass", "fail"):
        with pysam.AlignmentFile(str(folder / part / "reads.bam"), "rb", check_sq=False) as f:
            for record in f:
                assert record.query_name not in calls
                calls[record.query_name] = record.query_sequence
    return calls


# (case, the read id, how standard error shows it, why it is refused)
BAD_READ_IDS = [
    ("empty", "", "''", "the read id is empty"),
    ("space", "read one", "'read one'", "the read id holds a space"),
    ("too_long", "r" * 255, "'" + "r" * 64 + "'...", "the read id has 255 characters, more than the 254 BAM allows"),
    ("not_ascii", "read-\u00e9", "'read-\\xc3\\xa9'", "the read id holds a character outside printable ASCII"),
]


@pytest.mark.parametrize("bam", [False, True], ids=["fastq", "bam"])
@pytest.mark.parametrize("case,read_id,shown,reason", BAD_READ_IDS, ids=[case[0] for case in BAD_READ_IDS])
def test_a_read_whose_id_cannot_be_written_is_refused_by_name_and_the_others_called(tmp_path, case, read_id, shown,
                                                                                  reason, bam):
    # The longest id BAM allows is written like any other.
    path, truth = slow5_with_read_ids(tmp_path / "signal", [read_id, "k" * 254])
    called = {key: value for key, value in truth.items() if key != read_id}
    args = [BASECALL, str(tmp_path / "signal"), "--output", str(tmp_path / "out"), "--quiet"] + (["--bam"] if bam else [])
    for resumed in (False, True):
        result = run(args + (["--resume"] if resumed else []))
        assert result.returncode == 3, result.stdout + result.stderr
        assert result.stderr.splitlines() == ["ferry-basecall: refused read %s of %s: %s" % (shown, path, reason)]
        assert_final_line(result, refused=1)
        assert ("%d done earlier" % (len(called) if resumed else 0)) in result.stdout
        assert {key: value[0] for key, value in called.items()} == read_calls(tmp_path / "out", bam)


def folder_bytes(folder):
    return {str(path.relative_to(folder)): path.read_bytes() for path in sorted(folder.rglob("*")) if path.is_file()}


SIMULATION = ["--reference", REFERENCE, "--lengths", "200:400"]


@pytest.mark.parametrize("earlier", [["--reads", "6", "--reads-per-file", "2"], None], ids=["earlier_run", "other_file"])
def test_simulate_refuses_a_folder_that_holds_files_and_leaves_it_as_it_was(tmp_path, earlier):
    folder = tmp_path / "signal"
    if earlier:
        simulate(folder, *earlier)
    else:
        folder.mkdir()
        (folder / "notes.txt").write_text("mine\n")
    before = folder_bytes(folder)
    result = run([SIMULATE, "--output", str(folder), *SIMULATION, "--reads", "3", "--seed", "8"])
    assert result.returncode == 2, result.stdout + result.stderr
    assert "ferry-simulate: %s already holds files" % folder in result.stderr
    assert "--force" in result.stderr
    assert folder_bytes(folder) == before
    # A folder that exists but is empty is taken.
    (tmp_path / "empty").mkdir()
    simulate(tmp_path / "empty", *SIMULATION, "--reads", "3")


# (earlier run, the run with --force over it)
FORCE_CASES = [
    (["--reads", "9", "--reads-per-file", "3"], ["--reads", "4"]),
    (["--reads", "6", "--format", "both", "--reads-per-file", "2"], ["--reads", "5", "--format", "fast5"]),
]


@pytest.mark.parametrize("earlier,later", FORCE_CASES, ids=["fewer_files", "other_format"])
def test_simulate_with_force_leaves_only_signal_files_its_truth_describes(tmp_path, earlier, later):
    folder = tmp_path / "signal"
    simulate(folder, *SIMULATION, "--seed", "3", *earlier)
    (folder / "notes.txt").write_text("mine\n")
    truth = simulate(folder, *SIMULATION, "--seed", "4", *later, "--force")
    assert (folder / "notes.txt").read_text() == "mine\n"
    result = run([BASECALL, str(folder), "--output", str(tmp_path / "out"), "--quiet"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert read_calls(tmp_path / "out", False) == {read_id: value[0] for read_id, value in truth.items()}


EARLIER_OUTPUTS = ["summary.tsv", "pass/reads.fastq", "fail/reads.bam"]


@pytest.mark.parametrize("earlier", EARLIER_OUTPUTS)
def test_any_earlier_output_makes_the_folder_an_earlier_run_left_as_it_was(simulated, tmp_path, earlier):
    out = tmp_path / "out"
    (out / earlier).parent.mkdir(parents=True, exist_ok=True)
    (out / earlier).write_text("@earlier-read\nACGT\n+\n!!!!\n")
    before = folder_bytes(out)
    result = run([BASECALL, str(blow5_files(simulated)[2]), "--output", str(out), "--quiet"])
    assert result.returncode == 2, result.stdout + result.stderr
    assert "ferry-basecall: %s holds an earlier run (%s): use --resume" % (out, earlier) in result.stderr
    assert folder_bytes(out) == before


@pytest.fixture(scope="module")
def finished_run(simulated, tmp_path_factory):
    """A FASTQ run of one file, complete: its folder and arguments."""
    out = tmp_path_factory.mktemp("finished") / "out"
    args = [BASECALL, str(blow5_files(simulated)[2]), "--output", str(out), *CALL, "--quiet"]
    result = run(args)
    assert result.returncode == 0, result.stderr
    return out, args


# (options a resume adds, how the difference is named)
CHANGED_OPTIONS = [
    (["--bam"], "--bam: earlier no, now yes"),
    (["--align-ref", REFERENCE], "--align-ref: earlier none, now " + os.path.realpath(REFERENCE)),
    (["--min-qscore", "5"], "--min-qscore: earlier 9, now 5"),
    (["--config", "ferry_dna_fast"], "--config: earlier ferry_dna_hac_5mCG, now ferry_dna_fast"),
    (["--barcode-kits", "FRY-BC12"], "--barcode-kits: earlier none, now FRY-BC12"),
    (["--moves"], "--moves: earlier no, now yes"),
    (["--compress"], "--compress: earlier no, now yes"),
    (["--reads-per-file", "3"], "--reads-per-file: earlier none, now 3"),
    (["--max-reads", "5"], "--max-reads: earlier none, now 5"),
]


@pytest.mark.parametrize("extra,difference", CHANGED_OPTIONS, ids=[case[1].split(":")[0] for case in CHANGED_OPTIONS])
def test_resume_with_options_that_shape_the_output_otherwise_is_refused_naming_them(finished_run, tmp_path, extra,
                                                                                    difference):
    earlier, args = finished_run
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = folder_bytes(out)
    result = run([*args, "--output", str(out), "--resume", *extra])
    assert result.returncode == 2, result.stdout + result.stderr
    assert "ferry-basecall: cannot resume the run in %s with other options" % out in result.stderr
    assert [line for line in result.stderr.splitlines() if line.startswith("ferry-basecall:   ")] == \
        ["ferry-basecall:   " + difference]
    assert folder_bytes(out) == before


def test_resume_with_the_same_options_however_spelled_completes_the_run(finished_run, tmp_path):
    earlier, args = finished_run
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    calls = read_calls(out, False)
    # Options that do not shape the output may change; those that do may be spelled otherwise.
    result = run([*args, "--output", str(out), "--resume", "--clients", "2", "--min-qscore", "9.0",
                  "--max-reads-queued", "50"])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "%d done earlier" % len(calls) in result.stdout
    assert read_calls(out, False) == calls


@pytest.mark.parametrize("earlier", ["summary.tsv", "pass/reads.fastq"])
def test_resume_of_a_folder_without_the_record_of_its_options_is_refused(finished_run, tmp_path, earlier):
    finished, args = finished_run
    out = tmp_path / "out"
    (out / earlier).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(finished / earlier, out / earlier)
    before = folder_bytes(out)
    result = run([*args, "--output", str(out), "--resume"])
    assert result.returncode == 2, result.stdout + result.stderr
    assert "holds an earlier run without the record of its options (run_options.tsv)" in result.stderr
    assert folder_bytes(out) == before


def test_file_names_with_tabs_and_line_breaks_keep_summary_rows_whole(simulated, reads_by_file, tmp_path):
    # Each simulated file under a name that would break a tab-separated row, and the escape
    # that shows it in the summary.
    names = {"reads_0.blow5": ("tab\there.blow5", "tab\\there.blow5"),
             "reads_1.blow5": ("line\nbreak\r.blow5", "line\\nbreak\\r.blow5"),
             "reads_2.blow5": ("back\\slash\x01.blow5", "back\\\\slash\\x01.blow5")}
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    for path in blow5_files(simulated):
        shutil.copy(path, inputs / names[path.name][0])
    out = tmp_path / "out"
    result = run([BASECALL, str(inputs), "--output", str(out), *CALL, "--quiet"])
    assert result.returncode == 0, result.stdout + result.stderr
    lines = (out / "summary.tsv").read_text().split("\n")
    assert lines[-1] == ""
    columns = lines[0].split("\t")
    rows = [line.split("\t") for line in lines[1:-1]]
    assert [len(row) for row in rows] == [len(columns)] * READS
    shown = {row[columns.index("read_id")]: row[columns.index("filename")] for row in rows}
    assert shown == {read_id: names[name][1] for name, ids in reads_by_file.items() for read_id in ids}


# The summary columns the field's QC tools read, beside today's.

BED = os.path.join(os.environ.get("FERRY_TEST_DATA", ""), "ferry_targets.bed")
QC_COLUMNS = ["sequence_length_template", "mean_qscore_template", "template_start", "template_duration", "end_reason",
              "barcode_kit", "barcode_score", "alignment_identity", "alignment_accuracy", "alignment_length",
              "alignment_num_bed_hits"]


@pytest.fixture(scope="module")
def barcoded(tmp_path_factory):
    """Barcoded model reads of four barcodes (and some without any): folder and truth."""
    folder = tmp_path_factory.mktemp("barcoded")
    truth = simulate(folder / "signal", "--reads", "12", "--lengths", "400:900", "--seed", "4",
                     "--barcode-kit", "FRY-BC12", "--barcodes", "4", "--reads-per-file", "5")
    plain = simulate(folder / "plain", "--reads", "3", "--lengths", "400:900", "--seed", "9")
    truth.update(plain)
    return folder, truth


def test_summary_has_the_qc_columns_agreeing_with_the_calls_and_empty_where_unknown(barcoded, blow5_calls, tmp_path):
    folder, truth = barcoded
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "signal"), str(folder / "plain"), "--output", str(out), "--barcode-kits",
                  "FRY-BC12", "--align-ref", REFERENCE, "--bed-file", BED, "--quiet"])
    assert result.returncode == 0, result.stderr
    with open(out / "summary.tsv") as f:
        header = f.readline().rstrip("\n").split("\t")
    assert header[:20] == ["read_id", "parent_read_id", "filename", "run_id", "channel", "mux", "start_time",
                           "duration", "num_samples", "sequence_length", "mean_qscore", "passes_filtering",
                           "barcode_arrangement", "alignment_genome", "alignment_genome_start",
                           "alignment_genome_end", "alignment_direction", "alignment_mapping_quality",
                           "poly_tail_length", "bed_hits"]
    assert header[20:] == QC_COLUMNS
    hits = collections.Counter(line.split("\t")[0] for line in open(out / "bed_hits.tsv").read().splitlines()[1:])
    rows = read_summary(out)
    assert sorted(row["read_id"] for row in rows) == sorted(truth)
    for row in rows:
        notes = truth[row["read_id"]][1]
        assert row["sequence_length_template"] == row["sequence_length"]
        assert row["mean_qscore_template"] == row["mean_qscore"]
        assert float(row["start_time"]) <= float(row["template_start"]) < float(row["start_time"]) + float(row["duration"])
        assert 0 < float(row["template_duration"]) <= float(row["duration"])
        assert row["end_reason"] == ""  # the simulator's files do not carry one
        if "barcode" in notes:
            assert (row["barcode_kit"], row["barcode_arrangement"]) == \
                ("FRY-BC12", "barcode%02d" % int(notes["barcode"].split(":")[1])), row
            assert 0 < float(row["barcode_score"]) <= 1
        else:
            assert row["barcode_arrangement"] == "unclassified"
        # Model reads are called without error: they align whole, every aligned base right.
        assert float(row["alignment_identity"]) >= 0.99 and float(row["alignment_accuracy"]) >= 0.99, row
        span = int(row["alignment_genome_end"]) - int(row["alignment_genome_start"])
        assert abs(int(row["alignment_length"]) - span) <= 5, row
        assert int(row["alignment_num_bed_hits"]) == int(row["bed_hits"]) == hits[row["read_id"]], row
    assert sum(hits.values()) > 0

    # Without barcoding, alignment or a bed file those cells are empty, never a made-up value.
    _, plain_out = blow5_calls
    for row in read_summary(plain_out):
        assert [row[c] for c in ("barcode_kit", "barcode_score", "alignment_identity", "alignment_accuracy",
                                 "alignment_length", "alignment_num_bed_hits", "end_reason")] == [""] * 7, row
        assert row["sequence_length_template"] == row["sequence_length"]


# Read groups and FASTQ headers: two runs, the second with a start time in another zone.

OTHER_RUN = {"run_id": "ferry1model1run", "sample_id": "other_sample", "flow_cell_id": "FRY00002",
             "exp_start_time": "2026-03-04T05:06:07.250+02:00"}


@pytest.fixture(scope="module")
def two_runs(tmp_path_factory):
    """Text SLOW5 of two runs (the second's header rewritten): folder, truth, {read_id: run}."""
    folder = tmp_path_factory.mktemp("two_runs")
    first = simulate(folder / "first", "--reads", "5", "--lengths", "300:600", "--seed", "21", "--format", "slow5",
                     "--no-compression")
    second = simulate(folder / "second", "--reads", "5", "--lengths", "300:600", "--seed", "22", "--format", "slow5",
                      "--no-compression")
    path = folder / "second" / "reads_0.slow5"
    lines = path.read_text().split("\n")
    for i, line in enumerate(lines):
        key = line[1:].split("\t")[0]
        if line.startswith("@") and key in OTHER_RUN:
            lines[i] = "@%s\t%s" % (key, OTHER_RUN[key])
    path.write_text("\n".join(lines))
    runs = {read_id: "first" for read_id in first}
    runs.update({read_id: "second" for read_id in second})
    return folder, {**first, **second}, runs


def start_seconds(folder):
    """{read_id: start in seconds from the run's start} from the SLOW5 files' columns."""
    starts = {}
    for name in ("first", "second"):
        with open(folder / name / "reads_0.slow5") as f:
            for line in f:
                if line.startswith("#read_id"):
                    columns = line[1:].rstrip("\n").split("\t")
                elif not line.startswith(("#", "@")):
                    fields = dict(zip(columns, line.rstrip("\n").split("\t")))
                    starts[fields["read_id"]] = int(fields["start_time"]) / float(fields["sampling_rate"])
    return starts


def test_bam_has_a_read_group_per_run_and_configuration_on_every_record(two_runs, tmp_path):
    folder, truth, runs = two_runs
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "first"), str(folder / "second"), "--output", str(out), "--bam",
                  "--align-ref", REFERENCE, "--quiet"])
    assert result.returncode == 0, result.stderr
    expected = {
        "ferry0model0run_ferry_dna_fast": {"DS": "runid=ferry0model0run basecall_model=ferry_dna_fast",
                                           "SM": "ferry_sample", "PU": "FRY00001",
                                           "DT": "2026-01-01T09:00:00.000+00:00"},
        "ferry1model1run_ferry_dna_fast": {"DS": "runid=ferry1model1run basecall_model=ferry_dna_fast",
                                           "SM": "other_sample", "PU": "FRY00002",
                                           "DT": "2026-03-04T03:06:07.250+00:00"},
    }
    group_of_run = {"first": "ferry0model0run_ferry_dna_fast", "second": "ferry1model1run_ferry_dna_fast"}
    seen = set()
    for part in ("pass", "fail"):
        with pysam.AlignmentFile(str(out / part / "reads.bam"), "rb", check_sq=False) as f:
            groups = {rg["ID"]: {k: v for k, v in rg.items() if k != "ID"} for rg in f.header.to_dict().get("RG", [])}
            assert groups == expected
            for record in f:
                assert record.get_tag("RG") == group_of_run[runs[record.query_name]], record.query_name
                seen.add(record.query_name)
    assert seen == set(truth)
    check = run(["samtools", "quickcheck", "-v", str(out / "pass" / "reads.bam")])
    assert check.returncode == 0, check.stdout + check.stderr


def test_fastq_headers_carry_the_key_value_fields_of_each_read(two_runs, tmp_path):
    folder, truth, runs = two_runs
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "first"), str(folder / "second"), "--output", str(out), "--quiet",
                  "--min-qscore", "0"])
    assert result.returncode == 0, result.stderr
    records = read_fastq(out)
    assert_calls_are_truth(records, truth)
    starts = start_seconds(folder)
    origin = {"first": datetime.datetime(2026, 1, 1, 9, 0, 0, tzinfo=datetime.timezone.utc),
              "second": datetime.datetime(2026, 3, 4, 3, 6, 7, 250000, tzinfo=datetime.timezone.utc)}
    summary = {row["read_id"]: row for row in read_summary(out)}
    numbers = set()
    for read_id, header, _, _ in records:
        fields = dict(field.split("=", 1) for field in header.split(" ")[1:])
        run_of = runs[read_id]
        other = run_of == "second"
        assert fields["runid"] == (OTHER_RUN["run_id"] if other else "ferry0model0run")
        assert fields["flow_cell_id"] == (OTHER_RUN["flow_cell_id"] if other else "FRY00001")
        assert fields["sample_id"] == (OTHER_RUN["sample_id"] if other else "ferry_sample")
        assert fields["basecall_model_version_id"] == "ferry_dna_fast"
        assert fields["ch"] == summary[read_id]["channel"]
        assert "barcode" not in fields  # no barcoding asked for
        numbers.add((run_of, int(fields["read"])))
        assert fields["start_time"].endswith("+00:00"), header
        start = datetime.datetime.fromisoformat(fields["start_time"])
        expected = origin[run_of] + datetime.timedelta(seconds=starts[read_id])
        assert abs((start - expected).total_seconds()) < 0.002, (header, expected)
    # The simulator numbers the reads of each run from 0.
    assert numbers == {(run_of, n) for run_of in ("first", "second") for n in range(5)}


# Demultiplexing: one output per barcode arrangement.


def barcode_of(notes):
    return "barcode%02d" % int(notes["barcode"].split(":")[1]) if "barcode" in notes else "unclassified"


def demuxed_calls(out, bam):
    """[(part, barcode folder, read_id, sequence, barcode field)] of every call in the folder."""
    calls = []
    for path in sorted(out.glob("*/*/reads.*")):
        part, folder = path.parent.parent.name, path.parent.name
        if bam:
            with pysam.AlignmentFile(str(path), "rb", check_sq=False) as f:
                for record in f:
                    if not (record.is_secondary or record.is_supplementary):
                        calls.append((part, folder, record.query_name, record.get_forward_sequence(),
                                      record.get_tag("BC")))
        else:
            for read_id, header, sequence, _ in read_fastq_file(path):
                fields = dict(field.split("=", 1) for field in header.split(" ")[1:])
                calls.append((part, folder, read_id, sequence, fields.get("barcode")))
    return calls


@pytest.mark.parametrize("bam,part", [(False, "pass"), (True, "fail")], ids=["fastq_pass", "bam_fail"])
def test_demux_puts_each_read_once_in_its_barcode_output_carrying_its_barcode(barcoded, tmp_path, bam, part):
    folder, truth = barcoded
    out = tmp_path / "out"
    # Model reads call at q50: a threshold above it sends every read to fail/.
    result = run([BASECALL, str(folder / "signal"), str(folder / "plain"), "--output", str(out), "--barcode-kits",
                  "FRY-BC12", "--demux", "--quiet", "--min-qscore", "93" if part == "fail" else "9",
                  *(["--bam"] if bam else [])])
    assert result.returncode == 0, result.stderr
    calls = demuxed_calls(out, bam)
    assert sorted(read_id for _, _, read_id, _, _ in calls) == sorted(truth)
    for call_part, barcode, read_id, sequence, field in calls:
        assert (call_part, barcode, field) == (part, barcode_of(truth[read_id][1]), barcode_of(truth[read_id][1]))
        assert sequence == truth[read_id][0], read_id
    assert {barcode for _, barcode, _, _, _ in calls} == {"barcode01", "barcode02", "barcode03", "barcode04",
                                                          "unclassified"}
    if bam:
        for path in out.glob("*/*/reads.bam"):
            check = run(["samtools", "quickcheck", "-u", "-v", str(path)])  # unaligned: no targets
            assert check.returncode == 0, check.stdout + check.stderr
    # Nothing but the barcode folders under pass/ and fail/.
    assert {p.relative_to(out).parts[1] for p in out.glob("*/*") if p.parts[-2] in ("pass", "fail")} == \
        {barcode for _, barcode, _, _, _ in calls}
    summary = {row["read_id"]: row for row in read_summary(out)}
    assert all(summary[read_id]["barcode_arrangement"] == barcode for _, barcode, read_id, _, _ in calls)


def test_resumed_demux_run_keeps_only_calls_its_summary_lists_in_every_barcode_output(barcoded, tmp_path):
    folder, truth = barcoded
    out = tmp_path / "out"
    args = [BASECALL, str(folder / "signal"), str(folder / "plain"), "--output", str(out), "--barcode-kits",
            "FRY-BC12", "--demux", "--quiet"]
    assert run(args).returncode == 0
    # As if the run had stopped after its first reads: the later ones are in the call files
    # (of several barcodes) but not in the summary.
    resume_after_cut(args, out, 4)
    calls = demuxed_calls(out, False)
    assert sorted(read_id for _, _, read_id, _, _ in calls) == sorted(truth)
    assert all(barcode == barcode_of(truth[read_id][1]) for _, barcode, read_id, _, _ in calls)
    assert sorted(row["read_id"] for row in read_summary(out)) == sorted(truth)


# --output -: the calls to standard output for a pipe.


@pytest.mark.parametrize("min_qscore,failing", [("9", False), ("93", True)], ids=["pass", "fail"])
def test_bam_stream_piped_into_samtools_sort_holds_every_read_once_marked_pass_or_fail(simulated, tmp_path,
                                                                                      min_qscore, failing):
    folder, truth = simulated
    summary = tmp_path / "run.tsv"
    sorted_bam = tmp_path / "calls.bam"
    pipeline = "set -o pipefail; '%s' '%s' --output - --bam --align-ref '%s' --summary '%s' --min-qscore %s %s " \
               "| samtools sort -o '%s'" % (BASECALL, folder / "blow5", REFERENCE, summary, min_qscore,
                                            " ".join(CALL), sorted_bam)
    result = subprocess.run(["bash", "-c", pipeline], capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""  # the calls went down the pipe, the final line to standard error
    assert "ferry-basecall: done: %d reads called" % READS in result.stderr
    assert "output in standard output" in result.stderr
    assert run(["samtools", "quickcheck", "-v", str(sorted_bam)]).returncode == 0
    with pysam.AlignmentFile(str(sorted_bam), "rb") as f:
        primary = [record for record in f if not (record.is_secondary or record.is_supplementary)]
    assert sorted(record.query_name for record in primary) == sorted(truth)
    assert all(record.get_forward_sequence() == truth[record.query_name][0] for record in primary)
    assert {record.is_qcfail for record in primary} == {failing}
    rows = read_summary_file(summary)
    assert sorted(row["read_id"] for row in rows) == sorted(truth)
    assert {row["passes_filtering"] for row in rows} == {"FALSE" if failing else "TRUE"}
    assert not (tmp_path / "-").exists()


def test_fastq_stream_holds_only_the_calls_each_saying_pass_or_fail(simulated, tmp_path):
    folder, truth = simulated
    result = subprocess.run([BASECALL, str(folder / "blow5"), "--output", "-", *CALL, "--min-qscore", "0"],
                            capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    records = fastq_records(result.stdout)
    assert_calls_are_truth(records, truth)
    assert all(" passes_filtering=TRUE " in header for _, header, _, _ in records)
    assert "ferry-basecall: done:" in result.stderr
    assert os.listdir(tmp_path) == []  # no folder, no summary unless asked for


def test_a_pipe_closed_early_ends_the_run_with_exit_1_saying_so_once(simulated, tmp_path):
    folder, _ = simulated
    process = subprocess.Popen([BASECALL, str(folder / "blow5"), "--output", "-", "--quiet"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert process.stdout.read(100)
    process.stdout.close()
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == 1, stderr
    lines = stderr.splitlines()
    assert lines.count("ferry-basecall: cannot write standard output: Broken pipe") == 1, stderr
    assert len([line for line in lines if line.startswith("ferry-basecall: failed:")]) == 1, stderr
    assert len(lines) == len(set(lines)), stderr


# --sort: coordinate-sorted BAM with its index, in bounded memory.


def check_sorted_and_indexed(bam, truth_ids):
    """The BAM is sorted, its .bai answers region queries as a scan does, samtools accepts
    both; gives the primary records as (name, sequence)."""
    assert os.path.isfile(str(bam) + ".bai")
    assert run(["samtools", "quickcheck", "-v", str(bam)]).returncode == 0
    idxstats = run(["samtools", "idxstats", str(bam)])
    assert idxstats.returncode == 0, idxstats.stderr
    with pysam.AlignmentFile(str(bam), "rb") as f:
        assert f.header.to_dict()["HD"]["SO"] == "coordinate"
        records = list(f)
        keys = [(r.reference_id if r.reference_id >= 0 else 1 << 31, r.reference_start) for r in records]
        assert keys == sorted(keys)
        mapped = collections.Counter(r.reference_name for r in records if not r.is_unmapped)
        stats = {line.split("\t")[0]: int(line.split("\t")[2]) for line in idxstats.stdout.splitlines()}
        assert {name: n for name, n in stats.items() if n} == dict(mapped)
        # The index, not a scan, answers a region: it must find exactly the overlapping records.
        for contig in f.references:
            for start in range(0, f.get_reference_length(contig), 700):
                found = sorted(r.query_name for r in f.fetch(contig, start, start + 350))
                scanned = sorted(r.query_name for r in records if not r.is_unmapped and r.reference_name == contig
                                 and r.reference_start < start + 350 and r.reference_end > start)
                assert found == scanned, (contig, start)
    primary = [(r.query_name, r.get_forward_sequence()) for r in records if not (r.is_secondary or r.is_supplementary)]
    assert sorted(name for name, _ in primary) == sorted(truth_ids)
    # samtools builds the same kind of index from the file.
    copy = str(bam) + ".copy.bam"
    shutil.copyfile(str(bam), copy)
    assert run(["samtools", "index", copy]).returncode == 0
    return primary, records


# 1K holds less than one record: every record is a chunk of its own, merged with all others.
@pytest.mark.parametrize("memory", [[], ["--sort-memory", "1K"]], ids=["in_memory", "spilled"])
def test_sorted_bam_is_coordinate_sorted_and_indexed_with_every_read_once(simulated, tmp_path, memory):
    folder, truth = simulated
    out = tmp_path / "out"
    result = run([BASECALL, str(folder / "blow5"), "--output", str(out), "--bam", "--sort", "--align-ref", REFERENCE,
                  *CALL, "--min-qscore", "0", "--quiet", *memory])
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(out / "pass")) == ["reads.bam", "reads.bam.bai"]  # no chunk left behind
    primary, _ = check_sorted_and_indexed(out / "pass" / "reads.bam", truth)
    assert all(sequence == truth[name][0] for name, sequence in primary)


def test_spilled_and_in_memory_sorts_give_the_same_records(simulated, tmp_path):
    folder, _ = simulated
    views = []
    for memory in ("512M", "1K"):
        out = tmp_path / memory
        args = [BASECALL, str(folder / "blow5"), "--output", str(out), "--bam", "--sort", "--align-ref", REFERENCE,
                *CALL, "--quiet", "--sort-memory", memory]
        assert run(args).returncode == 0
        views.append(run(["samtools", "view", str(out / "pass" / "reads.bam")]).stdout)
    assert views[0] == views[1] and views[0].count("\n") >= READS


def test_resumed_sorted_run_is_sorted_and_indexed_again_at_its_end(barcoded, tmp_path):
    folder, truth = barcoded
    out = tmp_path / "out"
    args = [BASECALL, str(folder / "signal"), str(folder / "plain"), "--output", str(out), "--bam", "--sort",
            "--align-ref", REFERENCE, "--barcode-kits", "FRY-BC12", "--demux", "--quiet", "--sort-memory", "2K"]
    assert run(args).returncode == 0
    resume_after_cut(args, out, 6)
    seen = []
    for bam in sorted(out.glob("*/*/reads.bam")):
        primary, records = check_sorted_and_indexed(
            bam, [read_id for read_id in truth if barcode_of(truth[read_id][1]) == bam.parent.name])
        assert all(r.get_tag("BC") == bam.parent.name for r in records)
        seen += [name for name, _ in primary]
    assert sorted(seen) == sorted(truth)


# Options that cannot go together or cannot work, refused before anything is written (OUT is
# a folder in the working directory).
USAGE_REFUSALS = [
    ("resume_of_a_stream", ["--output", "-", "--resume"], "--resume needs an output folder"),
    ("demux_of_a_stream", ["--output", "-", "--barcode-kits", "FRY-BC12", "--demux"],
     "--demux writes one output per barcode"),
    ("demux_without_barcoding", ["--output", "OUT", "--demux"], "--demux needs --barcode-kits"),
    ("summary_with_a_folder", ["--output", "OUT", "--summary", "s.tsv"], "--summary names the summary of --output -"),
    ("sort_of_fastq", ["--output", "OUT", "--sort"], "--sort needs --bam"),
    ("sort_of_a_stream", ["--output", "-", "--bam", "--sort"], "--sort writes a file and its index"),
    ("sort_in_tiny_memory", ["--output", "OUT", "--bam", "--sort", "--sort-memory", "100"],
     "--sort-memory must be at least 1K"),
]


@pytest.mark.parametrize("extra,message", [case[1:] for case in USAGE_REFUSALS],
                         ids=[case[0] for case in USAGE_REFUSALS])
def test_options_that_cannot_go_together_or_work_are_refused_before_anything_is_written(simulated, tmp_path, extra,
                                                                                          message):
    folder, _ = simulated
    result = run([BASECALL, str(folder / "blow5"), *extra], timeout=60, cwd=tmp_path)
    assert result.returncode == 2, result.stdout + result.stderr
    assert message in result.stderr
    assert result.stdout == "" and os.listdir(tmp_path) == []


# Choosing what to call and how the files are cut: --compress, --reads-per-file, --read-ids,
# --max-reads.


def fastq_files(out):
    """{relative path: [(read_id, header, sequence, qualities)]} of every FASTQ file, gzip or not."""
    return {str(path.relative_to(out)): read_fastq_file(path) for path in sorted(out.glob("*/reads*.fastq*"))}


LAYOUTS = [
    (["--compress"], ["pass/reads.fastq.gz", "fail/reads.fastq.gz"]),
    (["--reads-per-file", "7"], ["pass/reads_%d.fastq" % i for i in range(6)] + ["fail/reads_0.fastq"]),
    (["--compress", "--reads-per-file", "16"], ["pass/reads_%d.fastq.gz" % i for i in range(3)] +
     ["fail/reads_0.fastq.gz"]),
]


@pytest.mark.parametrize("extra,names", LAYOUTS, ids=["compress", "reads_per_file", "both"])
def test_compressed_and_split_outputs_hold_every_read_once_also_after_a_resume(simulated, tmp_path, extra, names):
    folder, truth = simulated
    out = tmp_path / "out"
    args = [BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--quiet", *extra]
    result = run(args)
    assert result.returncode == 0, result.stderr
    files = fastq_files(out)
    assert sorted(files) == sorted(names)
    limit = int(extra[extra.index("--reads-per-file") + 1]) if "--reads-per-file" in extra else READS
    assert all(len(records) <= limit for records in files.values())
    assert_calls_are_truth([r for records in files.values() for r in records], truth)

    resume_after_cut(args, out, 10)
    files = fastq_files(out)
    assert all(len(records) <= limit for records in files.values())
    assert_calls_are_truth([r for records in files.values() for r in records], truth)
    if "--compress" in extra:
        for name in files:
            assert run(["gzip", "-t", str(out / name)]).returncode == 0, name


def test_read_ids_and_max_reads_call_the_chosen_reads_only(simulated, tmp_path):
    folder, truth = simulated
    order = list(truth)  # the simulator writes the reads in this order, file by file
    listed = [order[i] for i in (3, 17, 18, 25, 39)]
    ids = tmp_path / "ids.txt"
    ids.write_text("read_id\n# chosen\n" + "\n".join(listed[:3]) + "\n\n" + "\t".join([listed[3], "x"]) + "\n" +
                   listed[4] + "\nnot-a-read-in-the-input\n")
    cases = [
        (["--read-ids", str(ids)], set(listed)),
        (["--max-reads", "6"], set(order[:6])),
        (["--read-ids", str(ids), "--max-reads", "3"], set(listed[:3])),
    ]
    for extra, expected in cases:
        out = tmp_path / ("out%d" % len(os.listdir(tmp_path)))
        result = run([BASECALL, str(folder / "blow5"), "--output", str(out), *CALL, "--min-qscore", "0", *extra])
        assert result.returncode == 0, (extra, result.stderr)
        records = read_fastq(out)
        assert {read_id for read_id, _, _, _ in records} == expected, extra
        assert_calls_are_truth(records, {read_id: truth[read_id] for read_id in expected})
        missing = "1 of the %s reads are not in the input" % ids
        assert (missing in result.stderr) == (extra == ["--read-ids", str(ids)]), (extra, result.stderr)


@pytest.mark.parametrize("name", ["end_reason1.fast5", "end_reason1.slow5"])
def test_the_end_reason_a_signal_file_records_reaches_the_summary(tmp_path, name):
    path = os.path.join(REAL_SIGNAL, name)
    if not os.path.isfile(path):
        pytest.fail("FERRY_REAL_SIGNAL does not name the real signal files: %r" % REAL_SIGNAL)
    result = run([BASECALL, path, "--output", str(tmp_path / "out"), "--quiet"])
    assert result.returncode == 0, result.stderr
    rows = read_summary(tmp_path / "out")
    # One of its two reads ended "partial"; the other records no reason.
    assert sorted(row["end_reason"] for row in rows if row["read_id"] == row["parent_read_id"]) == ["", "partial"]
