"""What adaptive sampling needs of the reference server, through the module: reads cut to the
client's chunk size, and the reads of a high-priority client called ahead of a low-priority
client's backlog."""

import json
import os
import random
import subprocess
import sys
import time

import pytest

from conftest import MODEL_READS, R, collect, program

FAST = "ferry_dna_fast"
OK = R.pass_read_result.read_accepted


def connected(address, params):
    client = R(address, FAST)
    assert client.set_params(params) == R.result.success
    assert client.connect() == R.result.success, client.get_error_message()
    return client


@pytest.mark.parametrize("chunk", ["unset", "zero", "half", "longer"])
def test_chunk_size_cuts_each_read_to_that_many_samples_before_it_is_called(server, reads_and_truth, chunk):
    reads, truth = reads_and_truth
    lengths = sorted(len(read["raw_data"]) for read in reads)
    # Half the shortest read (every read cut), or longer than the longest (none cut).
    cut = {"unset": None, "zero": 0, "half": lengths[0] // 2, "longer": lengths[-1] + 1}[chunk]
    params = {"move_enabled": True}
    if cut is not None:
        params["chunk_size"] = cut
    client = connected(server.address, params)
    assert client.pass_reads([dict(read) for read in reads], 1000) == OK
    groups = collect(client, len(reads))
    assert client.finish(0) == R.result.success
    returned = {group[0]["read_tag"]: group[0] for group in groups}
    assert sorted(returned) == [read["read_tag"] for read in reads]

    was_cut = shortened = 0
    for read in reads:
        back = returned[read["read_tag"]]
        samples = len(read["raw_data"])
        expected = min(samples, cut) if cut else samples
        assert back["metadata"]["duration"] == expected, read["read_id"]
        sequence, bases = back["datasets"]["sequence"], truth[read["read_id"]]
        if expected < samples:
            was_cut += 1
            # The bases of the first `cut` samples: the molecule's start. A base lasts at most
            # 30 samples, so 200 samples fewer are at least 6 bases fewer.
            assert 0 < len(sequence) <= len(bases) and bases.startswith(sequence), read["read_id"]
            if samples - cut > 200:
                assert len(sequence) < len(bases) - 5, read["read_id"]
                shortened += 1
            assert len(back["datasets"]["movement"]) * back["metadata"]["model_stride"] <= cut
        else:
            assert sequence == bases, read["read_id"]
    assert was_cut == sum(1 for length in lengths if cut and length > cut)
    assert shortened == (len(reads) if chunk == "half" else 0)


def read_queues(address):
    state, result = R.get_server_internal_state(address, 5000)
    assert result == R.result.success
    state = json.loads(state)
    return {queue["priority"]: queue["queued"] for queue in state["Read queues"]}, state


def test_a_high_priority_client_is_served_while_a_low_priority_backlog_waits(start_server, reads_and_truth):
    reads, truth = reads_and_truth
    # One worker, a tenth of a second per read and room for four waiting reads per priority:
    # the low client's forty reads keep its queue full for four seconds.
    server = start_server("--workers", "1", "--delay-ms", "100", "--queue-size", "4")
    low = connected(server.address, {"priority": R.read_priority.low_priority, "move_enabled": True})
    high = connected(server.address, {"priority": R.read_priority.high_priority})
    backlog = []
    for n in range(40):
        read = dict(reads[n % len(reads)])
        read["read_tag"] = 1000 + n
        backlog.append(read)
    assert low.pass_reads(backlog, 1000) == OK
    deadline = time.monotonic() + 30
    while read_queues(server.address)[0]["low"] < 4 and time.monotonic() < deadline:
        time.sleep(0.02)
    queues, state = read_queues(server.address)
    # A batch is taken whole while there is room, so the queue may hold more than its size.
    assert queues["high"] == queues["medium"] == 0 and queues["low"] >= 4
    assert sorted(client["priority_class"] for client in state["Clients"]) == ["high", "low"]

    assert high.pass_reads([dict(read) for read in reads[:3]], 1000) == OK
    high_back = collect(high, 3)
    # Every high read was called while low reads still waited in their full queue.
    queues, _ = read_queues(server.address)
    assert queues["low"] > 0 and queues["high"] == 0
    low_back = collect(low, 40)
    assert high.finish(0) == R.result.success and low.finish(0) == R.result.success

    for groups, passed in ((high_back, reads[:3]), (low_back, backlog)):
        assert sorted(group[0]["read_tag"] for group in groups) == sorted(read["read_tag"] for read in passed)
        for group in groups:
            assert len(group) == 1
            read = group[0]
            assert read["datasets"]["sequence"] == truth[read["metadata"]["read_id"]]


EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "adaptive_sampling.py")


def test_the_example_decision_loop_keeps_reads_from_the_target_and_ejects_the_others(server, tmp_path):
    # Two contigs of random bases; the target is the first half of chr_a.
    generator = random.Random(3)
    reference = tmp_path / "reference.fasta"
    with open(reference, "w") as fasta:
        for name in ("chr_a", "chr_b"):
            fasta.write(">%s\n%s\n" % (name, "".join(generator.choice("ACGT") for _ in range(20000))))
    targets = tmp_path / "targets.bed"
    targets.write_text("chr_a\t0\t10000\tfirst_half\n")
    reads_file, truth_file = tmp_path / "reads.tsv", tmp_path / "truth.fasta"
    subprocess.run([program(MODEL_READS), "24", "5", str(reads_file), str(truth_file),
                    str(reference)], check=True, timeout=60)
    decisions_file = tmp_path / "decisions.json"
    result = subprocess.run([sys.executable, EXAMPLE, server.address, str(reads_file), str(reference), str(targets),
                             "--max-chunks", "3", "--json", str(decisions_file)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    decisions = json.loads(decisions_file.read_text())

    origins = {}
    with open(truth_file) as lines:
        for line in lines:
            if line.startswith(">"):
                name, origin = line[1:].split()
                contig, start, strand = origin[len("origin="):].split(":")
                origins[name] = (contig, int(start), strand)
            else:
                origins[name] += (int(origins[name][1]) + len(line.strip()),)
    assert sorted(decisions) == sorted(origins)
    kept = ejected = 0
    for read_id, (contig, start, strand, end) in origins.items():
        first = start if strand == "+" else end - 150
        decision = decisions[read_id]["decision"]
        if contig == "chr_a" and 0 <= first and first + 150 <= 10000:
            assert decision == "keep", (read_id, decisions[read_id])
            kept += 1
        elif contig == "chr_b" or start >= 10500:
            assert decision == "eject", (read_id, decisions[read_id])
            ejected += 1
        assert decisions[read_id]["latency_ms"] >= 0
    assert kept >= 3 and ejected >= 6
    lines = result.stdout.strip().splitlines()
    assert len(lines) == 24 and all(line.split("\t")[0] in origins for line in lines)
