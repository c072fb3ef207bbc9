"""The module against the reference server, a child process on a private endpoint."""

import json
import os
import signal
import threading
import time

import numpy as np
import pytest

from conftest import R, collect, valid_read

FAST = "ferry_dna_fast"


def input_counts(address, expected_total, timeout=30):
    """Reads the server received per client, sorted, once they add up to expected_total."""
    deadline = time.monotonic() + timeout
    counts = []
    while time.monotonic() < deadline:
        stats, result = R.get_server_stats(address, 1000)
        assert result == R.result.success
        counts = sorted(c["input_read_count"] for c in stats["client_statistics"])
        if sum(counts) == expected_total:
            return counts
        time.sleep(0.05)
    return counts


def test_three_engines_share_the_reads_and_every_read_comes_back(server, reads_and_truth):
    reads, truth = reads_and_truth
    reads = [dict(read) for read in reads]
    # Read 0 travels as a strided view: every second sample of an interleaved array.
    interleaved = np.zeros(2 * len(reads[0]["raw_data"]), dtype=np.int16)
    interleaved[::2] = reads[0]["raw_data"]
    interleaved[1::2] = 30000
    reads[0]["raw_data"] = interleaved[::2]

    client = R(server.address, FAST, num_threads=3)
    assert client.set_params({"move_enabled": True, "client_name": "python-e2e"}) == R.result.success
    assert client.connect() == R.result.success
    assert client.get_status() == R.status.connected
    assert repr(client) == "\n".join(["Readferry(status=connected)"] * 3)
    assert client.set_params({"query_timeout": 100}) == R.result.already_connected
    assert client.connect() == R.result.already_connected

    # Engines 0, 1, 2, 0: pass_reads takes one turn of the same rotation as pass_read.
    ok = R.pass_read_result.read_accepted
    assert client.pass_read(reads[0], 1000) == ok                  # engine 0
    assert client.pass_reads(reads[1:4], 1000) == ok               # engine 1
    assert client.pass_read(reads[4], 1000) == ok                  # engine 2
    assert client.pass_read(reads[5], 1000) == ok                  # engine 0
    assert input_counts(server.address, 6) == [1, 2, 3]
    for read in reads[6:]:                                          # two more each
        assert client.pass_read(read, wait_duration_ms=1000) == ok
    assert input_counts(server.address, 12) == [3, 4, 5]

    groups = collect(client, len(reads))
    assert client.finish(0) == R.result.success
    assert client.get_status() == R.status.disconnected

    assert sorted(group[0]["read_tag"] for group in groups) == list(range(len(reads)))
    for group in groups:
        assert len(group) == 1
        read = group[0]
        assert (read["sub_tag"], read["priority"]) == (0, R.read_priority.medium_priority)
        metadata, datasets = read["metadata"], read["datasets"]
        assert datasets["sequence"] == truth[metadata["read_id"]]
        assert isinstance(datasets["qstring"], str) and len(datasets["qstring"]) == len(datasets["sequence"])
        moves = datasets["movement"]
        assert moves.dtype == np.uint8 and moves.ndim == 1 and int(moves.sum()) == len(datasets["sequence"])
        assert datasets["raw_data"].dtype == np.int16
        # The reference server returns neither alignments nor modified bases.
        assert "align_results" not in datasets and "base_mod_probs" not in datasets
        assert "alignment_sam_record" not in metadata


def test_connected_client_reports_its_configuration(server):
    client = R(server.address, FAST)
    assert client.get_basecalling_config() == ({}, R.result.no_connection)
    assert client.connect() == R.result.success
    config, result = client.get_basecalling_config()
    assert result == R.result.success
    assert config == {"config_name": FAST, "model_version_id": "ferry_dna_fast@v1.2", "duplex": False}
    assert client.get_alignment_sam_header() == ("", R.result.success)
    assert client.get_error_message() == ""
    assert client.disconnect() == R.result.success


def test_server_queries(server):
    info, result = R.get_server_information(server.address, 2000)
    assert result == R.result.success and isinstance(json.loads(info), dict)
    state, result = R.get_server_internal_state(server.address, 2000)
    assert result == R.result.success and "ServerInformation" in json.loads(state)
    kits, result = R.get_barcode_kits(server.address, 2000)
    assert result == R.result.success
    assert {"kit_name": "FRY-BC12", "first_index": 1, "last_index": 12, "is_both_ends": False} in kits
    assert {"kit_name": "FRY-BC96", "first_index": 1, "last_index": 96, "is_both_ends": True} in kits
    stats, result = R.get_server_stats(server.address, 2000)
    assert result == R.result.success
    assert list(stats) == ["lifetime_reads_in", "lifetime_reads_out", "period_reads_in", "period_reads_out",
                           "client_statistics"]


@pytest.mark.parametrize("kits, expected", [
    (["FRY-BC12", "FRY-NB24"], R.result.success),       # joined with a space, both known
    ("FRY-BC12 FRY-NB24", R.result.success),
    (["FRY-BC12", "NO-SUCH-KIT"], R.result.barcode_kit_unavailable),
])
def test_barcode_kit_lists_reach_the_server(server, kits, expected):
    client = R(server.address, FAST)
    assert client.set_params({"barcode_kits": kits}) == R.result.success
    assert client.connect() == expected
    client.disconnect()


def test_error_state_representation_and_reset(server):
    client = R(server.address, "no_such_config")
    assert client.connect() == R.result.basecall_config_unavailable
    assert client.get_status() == R.status.error_state
    message = client.get_error_message()
    assert message.startswith("[basecall_config_unavailable] ") and "\n" not in message
    assert repr(client) == "Readferry(status=error, %s)" % message
    assert client.connect() == R.result.failed
    assert client.set_params({}) == R.result.already_connected
    assert client.disconnect() == R.result.success
    assert (client.get_status(), client.get_error_message()) == (R.status.disconnected, "")


def test_second_of_three_engines_failing_to_connect(start_server):
    # Loading the configuration takes 300 ms, so once the first engine's CONNECT has been
    # answered there is time to freeze the server before the second engine gets that far.
    server = start_server("--verbose", "--fault", "LOAD_CONFIG:delay=300")
    frozen = threading.Event()

    def freeze_after_first_connect():
        deadline = time.monotonic() + 20
        # The first engine's registration ends with the query for the server's devices,
        # which comes after CONNECT: freeze only once that has been answered.
        def first_engine_registered():
            output = server.output()
            connected = output.find("request CONNECT -> CONNECTED")
            return connected >= 0 and "request QUERY -> RESPONSE" in output[connected:]

        while not first_engine_registered() and time.monotonic() < deadline:
            time.sleep(0.002)
        os.kill(server.process.pid, signal.SIGSTOP)
        frozen.set()

    watcher = threading.Thread(target=freeze_after_first_connect)
    client = R(server.address, FAST, 3)
    assert client.set_params({"query_timeout": 1000, "reconnect_timeout": 1}) == R.result.success
    watcher.start()
    try:
        result = client.connect()
    finally:
        watcher.join()
        os.kill(server.process.pid, signal.SIGCONT)
    assert frozen.is_set()
    assert result == R.result.timed_out
    lines = repr(client).splitlines()
    assert lines[0] == "Readferry(status=disconnected)"          # connected, then disconnected again
    assert lines[1].startswith("Readferry(status=error, [timed_out] ")
    assert lines[2] == "Readferry(status=disconnected)"          # never asked to connect
    assert client.get_status() == R.status.disconnected
    assert client.get_error_message() == lines[1][len("Readferry(status=error, "):-1]


def test_finish_reports_the_failure_of_any_engine(start_server, reads_and_truth):
    reads, _ = reads_and_truth
    server = start_server("--delay-ms", "4000")
    client = R(server.address, FAST, 3)
    assert client.connect() == R.result.success
    short = valid_read(raw_data=np.arange(50, dtype=np.int16))    # under 100 samples: back at once
    ok = R.pass_read_result.read_accepted
    assert client.pass_read(dict(short, read_tag=100), 1000) == ok  # engine 0: success
    assert client.pass_read(reads[0], 1000) == ok                    # engine 1: still calling at the timeout
    assert client.pass_read(dict(short, read_tag=101), 1000) == ok  # engine 2: success
    assert client.finish(1) == R.result.not_ready


def test_bad_inputs_on_a_connected_client_do_not_disturb_it(server, reads_and_truth):
    reads, truth = reads_and_truth
    client = R(server.address, FAST)
    assert client.connect() == R.result.success
    assert client.pass_read(dict(reads[0], raw_data=reads[0]["raw_data"].astype(np.float32))) == \
        R.pass_read_result.bad_read
    without_start_time = {key: value for key, value in reads[0].items() if key != "start_time"}
    assert client.pass_read(without_start_time) == R.pass_read_result.bad_read
    with pytest.raises(ValueError):
        client.pass_read(reads[0], -5)
    assert client.set_params({"unknown": 1}) == R.result.already_connected
    assert client.pass_read(reads[0], 1000) == R.pass_read_result.read_accepted
    groups = collect(client, 1)
    assert [[read["datasets"]["sequence"] for read in group] for group in groups] == [[truth[reads[0]["read_id"]]]]
    assert client.finish(10) == R.result.success


def test_priority_alone_reaches_every_engine(server):
    client = R(server.address, FAST, 2)
    assert client.set_params({"priority": R.read_priority.high_priority}) == R.result.success
    # One report per engine, each covering every client of the process; the first will do.
    reports, _ = json.JSONDecoder().raw_decode(client.get_internal_state().lstrip())
    ours = [report for report in reports.values() if report.get("m_address") == server.address]
    assert [report["priority"] for report in ours] == [0, 0]
    assert client.connect() == R.result.success
    # The client's priority is what its reads travel and come back with.
    reads = [valid_read(read_tag=7, raw_data=np.arange(60, dtype=np.int16))]
    assert client.pass_reads(reads) == R.pass_read_result.read_accepted
    groups = collect(client, 1)
    assert groups[0][0]["priority"] == R.read_priority.high_priority
    assert client.finish(0) == R.result.success


def test_text_from_the_server_that_is_not_utf8_leaves_every_read_readable(server, reads_and_truth, tmp_path):
    # A reference whose first contig's name is not UTF-8: the alignment's genome, the SAM
    # record and the SAM header carry it. Reads 0 and 1 lie on it, 2 and 3 on the other
    # contig, 4 and 5 nowhere.
    reads, truth = reads_and_truth
    ids = [read["read_id"] for read in reads]
    reference = tmp_path / "reference.fasta"
    reference.write_bytes(b">chr\xff1\n" + (truth[ids[0]] + truth[ids[1]]).encode() + b"\n" +
                          b">ctg2\n" + (truth[ids[2]] + truth[ids[3]]).encode() + b"\n")
    client = R(server.address, FAST)
    assert client.set_params({"align_ref": str(reference)}) == R.result.success
    assert client.connect() == R.result.success
    header, result = client.get_alignment_sam_header()
    assert result == R.result.success
    length = len(truth[ids[0]]) + len(truth[ids[1]])
    assert b"@SQ\tSN:chr\xff1\tLN:%d\n" % length in header.encode("utf-8", "surrogateescape")
    assert "@SQ\tSN:chr\udcff1\t" in header

    assert client.pass_reads(reads[:6], 1000) == R.pass_read_result.read_accepted
    groups = collect(client, 6)
    assert client.finish(0) == R.result.success
    assert sorted(group[0]["read_tag"] for group in groups) == list(range(6))
    for group in groups:
        read = group[0]
        metadata = read["metadata"]
        name = {0: b"chr\xff1", 1: b"chr\xff1", 2: b"ctg2", 3: b"ctg2"}.get(read["read_tag"], b"*")
        assert read["datasets"]["sequence"] == truth[metadata["read_id"]]
        # The server's bytes come back with the handler that decoded them.
        assert metadata["alignment_genome"].encode("utf-8", "surrogateescape") == name
        fields = metadata["alignment_sam_record"].split("\t")
        assert (fields[0], fields[2].encode("utf-8", "surrogateescape")) == (metadata["read_id"], name)


def test_a_read_too_short_to_call_comes_back_with_an_empty_sequence_and_quality_string(server):
    client = R(server.address, FAST)
    assert client.connect() == R.result.success
    read = valid_read(read_tag=3, raw_data=np.arange(99, dtype=np.int16))
    assert client.pass_read(read) == R.pass_read_result.read_accepted
    groups = collect(client, 1)
    assert [[(r["read_tag"], r["datasets"]["sequence"], r["datasets"]["qstring"]) for r in group]
            for group in groups] == [[(3, "", "")]]
    assert client.finish(0) == R.result.success


def test_a_read_whose_name_sam_cannot_carry_comes_back_once_with_the_failure_named(server, reads_and_truth, tmp_path):
    # With an alignment reference every read is rendered into SAM. The first read lies on the
    # reference; the other two lie nowhere and are rendered unmapped under their own names, and
    # a read name holding spaces is one no SAM record can carry.
    reads, truth = reads_and_truth
    ids = [read["read_id"] for read in reads]
    reference = tmp_path / "reference.fasta"
    reference.write_text(">ctg1\n" + truth[ids[0]] + "\n")
    client = R(server.address, FAST)
    assert client.set_params({"align_ref": str(reference)}) == R.result.success
    assert client.connect() == R.result.success
    batch = [dict(read) for read in reads[:3]]
    batch[2]["read_id"] = "read with spaces"
    assert client.pass_reads(batch, 1000) == R.pass_read_result.read_accepted

    groups = collect(client, 3)
    assert client.finish(0) == R.result.success
    by_tag = {group[0]["read_tag"]: group[0] for group in groups}
    assert sorted(by_tag) == sorted(read["read_tag"] for read in batch) and len(groups) == 3
    named = by_tag[batch[2]["read_tag"]]
    assert named["conversion_error"] == ("alignment_sam_record: make_unmapped_sam_line failed: "
                                         "Invalid character in read_name string provided!")
    assert named["metadata"]["read_id"] == "read with spaces"
    assert named["datasets"]["sequence"] == truth[ids[2]]
    for read in batch[:2]:
        converted = by_tag[read["read_tag"]]
        assert "conversion_error" not in converted
        assert converted["metadata"]["alignment_sam_record"].split("\t")[0] == read["read_id"]
    # Returned once: nothing is held back to be raised about later.
    assert client.get_completed_reads() == []
