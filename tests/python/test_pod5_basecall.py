"""ferry-basecall on real POD5 files that other programs wrote, read in place from the shared
data folder (FERRY_REAL_SIGNAL): the same calls as for their twins in other formats, and damaged
POD5 files reported without losing the reads of the files beside them; and on the POD5 files
ferry-simulate writes. FERRY_BASECALL_PROGRAM and FERRY_SIMULATE_PROGRAM name the programs,
FERRY_TEST_DATA the reference.
"""

import datetime
import os
import shutil
import struct

import pytest

from conftest import BASECALL, REFERENCE, SIMULATE, program, read_fastq_file, read_summary, read_truth, run
from conftest import REAL_SIGNAL as REAL


@pytest.fixture(scope="module", autouse=True)
def programs_and_files():
    program(BASECALL, SIMULATE)
    if not os.path.isfile(os.path.join(REAL, "b1.pod5")):
        pytest.fail("FERRY_REAL_SIGNAL does not name the real signal files: %r" % REAL)


def calls(folder):
    """The FASTQ records of pass/ and fail/ (in the order of their ids; reads are called in
    any order) and the summary lines without their file column."""
    records = {}
    for part in ("pass", "fail"):
        for read_id, header, sequence, qualities in read_fastq_file(os.path.join(folder, part, "reads.fastq")):
            records[read_id] = (part, [header, sequence, "+", qualities])
    lines = [{k: v for k, v in line.items() if k != "filename"} for line in read_summary(folder)]
    return sorted(records.items()), sorted(lines, key=lambda line: line["read_id"])


@pytest.mark.parametrize("pod5,twin", [("b1.pod5", "b1.slow5"), ("end_reason1.pod5", "end_reason1.slow5"),
                                       ("end_reason1.pod5", "end_reason1.fast5")])
def test_a_pod5_file_is_called_as_its_twin(tmp_path, pod5, twin):
    results = {}
    for name in (pod5, twin):
        out = tmp_path / name
        result = run([BASECALL, os.path.join(REAL, name), "--output", str(out), "--min-qscore", "0", "--quiet"])
        assert result.returncode == 0, result.stderr
        results[name] = calls(out)
    records, lines = results[pod5]
    assert len(records) > 0 and len(lines) == len(records)
    # Two differences of the files themselves, not of the reading: the POD5 files keep the run's
    # start in milliseconds (their twins in microseconds), so a read's start time may differ in
    # its last digit; and POD5 has no "partial" or missing end reason (the writer of these twins
    # stored "unknown").
    starts = {name: {read_id: start_of(record) for read_id, (_, record) in results[name][0]} for name in (pod5, twin)}
    assert starts[pod5].keys() == starts[twin].keys()
    for read_id, start in starts[pod5].items():
        assert abs(start - starts[twin][read_id]) <= datetime.timedelta(milliseconds=1), read_id
    unknown_end_reasons(results[twin])
    assert without_start(results[pod5]) == without_start(results[twin])


def unknown_end_reasons(result):
    """POD5 names no end reason "unknown" and has no "partial": the other formats' lines as a
    POD5 file would give them."""
    for line in result[1]:
        if line.get("end_reason") in ("", "partial"):
            line["end_reason"] = "unknown"


def start_of(record):
    field = next(word for word in record[0].split(" ") if word.startswith("start_time="))
    return datetime.datetime.fromisoformat(field[len("start_time="):].replace("Z", "+00:00"))


def without_start(result):
    records, lines = result
    return ([(read_id, (part, [" ".join(w for w in record[0].split(" ") if not w.startswith("start_time="))] + record[1:]))
             for read_id, (part, record) in records], lines)


def test_damaged_pod5_files_are_reported_and_the_rest_of_the_folder_is_called(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    with open(os.path.join(REAL, "b1.pod5"), "rb") as f:
        whole = f.read()
    (folder / "a_truncated.pod5").write_bytes(whole[: len(whole) // 2])
    # The reads table's rows of the signal table (0, 1, 2, 3): the last read's chunk is missing.
    rows = whole.index(struct.pack("<4q", 0, 1, 2, 3), 90272)
    (folder / "a_last_chunk_missing.pod5").write_bytes(whole[: rows + 24] + struct.pack("<q", 7) + whole[rows + 32 :])
    shutil.copy(os.path.join(REAL, "not_a_pod5.pod5"), folder / "b_not.pod5")
    shutil.copy(os.path.join(REAL, "end_reason1.pod5"), folder / "c_good.pod5")
    shutil.copy(os.path.join(REAL, "two_rg.blow5"), folder / "d_good.blow5")
    out = tmp_path / "out"
    result = run([BASECALL, str(folder), "--output", str(out), "--min-qscore", "0", "--quiet"])
    assert result.returncode == 3, result.stderr
    assert "%s: the file is truncated" % (folder / "a_truncated.pod5") in result.stderr
    assert "%s: not a POD5 file (wrong signature)" % (folder / "b_not.pod5") in result.stderr
    assert ("%s: read 3a8d4c0d-f3ba-48e8-b0db-e9177a04e67f: chunk 1 of 1 (signal row 7): missing"
            % (folder / "a_last_chunk_missing.pod5")) in result.stderr
    files = [line["filename"] for line in read_summary(out)]
    assert files.count("a_last_chunk_missing.pod5") == 3  # the reads before the damage
    assert files.count("c_good.pod5") == 2
    assert files.count("d_good.blow5") > 0
    assert "a_truncated.pod5" not in files and "b_not.pod5" not in files


def test_help_names_pod5_as_read():
    result = run([BASECALL, "--help"])
    assert "POD5" in result.stdout + result.stderr
    assert "not read" not in result.stdout + result.stderr


def test_simulated_pod5_files_are_called_into_their_truth_as_the_same_reads_in_blow5(tmp_path):
    results = {}
    for fmt in ("pod5", "blow5"):
        folder = tmp_path / fmt
        simulated = run([SIMULATE, "--output", str(folder), "--reference", REFERENCE, "--reads", "30",
                         "--lengths", "200:900", "--seed", "4", "--format", fmt, "--reads-per-file", "12"])
        assert simulated.returncode == 0, simulated.stderr
        out = tmp_path / (fmt + "_calls")
        result = run([BASECALL, str(folder), "--output", str(out), "--min-qscore", "0", "--quiet"])
        assert result.returncode == 0, result.stderr
        results[fmt] = calls(out)
    truth = {read_id: bases for read_id, (bases, _) in read_truth(tmp_path / "pod5" / "truth.fasta").items()}
    records, _ = results["pod5"]
    assert {read_id: record[1] for read_id, (_, record) in records} == truth
    unknown_end_reasons(results["blow5"])
    assert results["pod5"] == results["blow5"]
