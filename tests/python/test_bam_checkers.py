"""BAM files and BGZF streams of the library, checked by tools nobody here wrote.

samtools and pysam read the BAM files the library writes and must find the records of the
SAM text they came from; bgzip and Python's gzip must inflate the library's BGZF output; the
library must read BAM files and BGZF streams that samtools and bgzip wrote; and the
library's index dump must agree with what samtools says about the index it made.

bam-file (BAM_FILE_PROGRAM) and sam-lines (SAM_LINES_PROGRAM) are the library's side.
"""

import gzip
import random
import re
import struct
import subprocess

import pysam
import pytest

from conftest import BAM_FILE, SAM_LINES, program, same_value, tags_of

HEADER = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000000\n@SQ\tSN:chr2\tLN:500000\n"


def run_bytes(args, stdin=b"", check=True):
    """The finished process, its output as bytes; unless told not to, checks it ran cleanly."""
    result = subprocess.run(args, input=stdin, capture_output=True, timeout=120)
    if check:
        assert result.returncode == 0, (args, result.stderr.decode())
        assert result.stderr == b"", (args, result.stderr.decode())
    return result


def bam_file(*args, stdin=b""):
    return run_bytes([program(BAM_FILE), *args], stdin).stdout


def library_reads():
    """The library's SAM records of reads that carry every tag it writes (mv, MM/ML/MN among them)."""
    return run_bytes([program(SAM_LINES), "reads"]).stdout.decode().splitlines()


def random_sequence(rng, length):
    return "".join(rng.choice("ACGT") for _ in range(length))


def fixture_records():
    """Coordinate-sorted records: paired, reverse-strand, clipped, a CIGAR too long for BAM
    (kept in a CG field), optional fields of every type, then records without coordinates."""
    rng = random.Random(13)
    long_cigar = "1M1I" * 35000
    records = [
        "pair1\t99\tchr1\t100\t60\t50M\t=\t300\t250\t%s\t%s\tNM:i:0\tXA:A:q" % (random_sequence(rng, 50), "I" * 50),
        "long\t0\tchr1\t150\t60\t%s\t*\t0\t0\t%s\t%s\tNM:i:35000" % (long_cigar, "A" * 70000, "5" * 70000),
        "pair1\t147\tchr1\t300\t60\t10S40M\t=\t100\t-250\t%s\t*\tXZ:Z:free text here" % random_sequence(rng, 50),
        "types\t16\tchr1\t40000\t12\t3M2D3M1I2M\t*\t0\t0\tACGTACGTA\t!\"#$%&'()\t"
        "Xc:i:-100\tXC:i:200\tXs:i:-30000\tXS:i:60000\tXi:i:-2000000000\tXf:f:0.25\t"
        "XH:H:1AE3\tXB:B:c,-128,127\tYB:B:C,0,255\tZB:B:s,-32768,32767\tWB:B:S,65535\t"
        "VB:B:i,-2147483648,2147483647\tUB:B:I,4294967295\tTB:B:f,0.5,-2",
        "far\t0\tchr2\t450001\t60\t20M\tchr1\t100\t0\t%s\t%s" % (random_sequence(rng, 20), "+" * 20),
        "modified\t4\t*\t0\t0\t*\t*\t0\t0\tACGCG\t+++++\tMM:Z:C+m?,0,0;\tML:B:C,200,10\tMN:i:5\tmv:B:c,5,1,0,0,1",
        "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
    ]
    return records


def assert_same_records(expected_lines, found_lines):
    """The same records in the same order: the eleven fields exactly, the tags by value."""
    assert len(found_lines) == len(expected_lines)
    for expected, found in zip(expected_lines, found_lines):
        assert found.split("\t")[:11] == expected.split("\t")[:11]
        expected_tags = tags_of(expected)
        found_tags = tags_of(found)
        assert found_tags.keys() == expected_tags.keys(), expected.split("\t")[0]
        for name, (kind, value) in expected_tags.items():
            assert found_tags[name][0] == kind, name
            assert same_value(kind, value, found_tags[name][1]), (name, value, found_tags[name][1])


def write_with_library(path, header, records):
    bam_file("write", str(path), stdin=(header + "".join(r + "\n" for r in records)).encode())


def bgzf_blocks(data):
    """(offset, input length) of every BGZF block, walked by the BSIZE fields."""
    blocks = []
    at = 0
    while at < len(data):
        assert data[at:at + 4] == b"\x1f\x8b\x08\x04"
        block_size = struct.unpack_from("<H", data, at + 16)[0] + 1
        blocks.append((at, struct.unpack_from("<I", data, at + block_size - 4)[0]))
        at += block_size
    assert at == len(data)
    return blocks


def test_library_bam_is_read_by_samtools_as_the_sam_it_came_from(tmp_path):
    records = fixture_records() + library_reads()
    path = tmp_path / "ours.bam"
    write_with_library(path, HEADER, records)
    run_bytes(["samtools", "quickcheck", "-v", str(path)])
    assert run_bytes(["samtools", "view", "-H", "--no-PG", str(path)]).stdout.decode() == HEADER
    assert_same_records(records, run_bytes(["samtools", "view", str(path)]).stdout.decode().splitlines())
    # Header, every record in blocks of its own, and the end-of-file block.
    assert len(bgzf_blocks(path.read_bytes())) >= len(records) + 2


def test_library_bam_is_read_by_pysam_with_the_same_modified_bases(tmp_path):
    records = fixture_records() + library_reads()
    path = tmp_path / "ours.bam"
    write_with_library(path, HEADER, records)
    header = pysam.AlignmentHeader.from_text(HEADER)
    with pysam.AlignmentFile(str(path), "rb") as bam:
        found = list(bam)
    assert len(found) == len(records)
    modified = 0
    for line, record in zip(records, found):
        from_text = pysam.AlignedSegment.fromstring(line, header)
        assert record.query_name == from_text.query_name
        assert record.cigarstring == from_text.cigarstring
        assert record.query_sequence == from_text.query_sequence
        assert record.modified_bases == from_text.modified_bases
        if record.has_tag("mv"):
            assert list(record.get_tag("mv")) == list(from_text.get_tag("mv"))
        if record.modified_bases:
            modified += 1
    assert modified >= 2
    by_name = {r.query_name: r for r in found}
    assert by_name["modified"].modified_bases == {("C", 0, "m"): [(1, 200), (3, 10)]}
    assert by_name["types"].get_tag("XS") == 60000


@pytest.mark.parametrize("size", [0, 1, 65536, 200000])
def test_bgzf_output_inflates_with_bgzip_and_gzip_to_the_input(size):
    rng = random.Random(size)
    # Half text, half random bytes: blocks of both kinds, including halved ones.
    data = (random_sequence(rng, size // 2).encode() + bytes(rng.randrange(256) for _ in range(size - size // 2)))
    packed = bam_file("bgzip", stdin=data)
    assert run_bytes(["bgzip", "-d", "-c"], packed).stdout == data
    assert gzip.decompress(packed) == data
    for _, length in bgzf_blocks(packed):
        assert length <= 65536
    # The end-of-file block is the one bgzip writes.
    theirs = run_bytes(["bgzip", "-c"], data).stdout
    assert packed[-28:] == theirs[-28:]
    # And the library reads what bgzip wrote.
    assert bam_file("bgunzip", stdin=theirs) == data


def samtools_bam(tmp_path, records):
    sam = tmp_path / "fixture.sam"
    sam.write_text(HEADER + "".join(r + "\n" for r in records))
    path = tmp_path / "theirs.bam"
    run_bytes(["samtools", "view", "-b", "--no-PG", "-o", str(path), str(sam)])
    return path


def test_library_reads_a_bam_written_by_samtools(tmp_path):
    # samtools stores integers in the smallest type that holds them; 3000000000 needs 'I'.
    records = fixture_records() + library_reads() + ["big\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXI:i:3000000000"]
    path = samtools_bam(tmp_path, records)
    # samtools packs many records per block and spreads the long record over several.
    assert len(bgzf_blocks(path.read_bytes())) < len(records)
    ours = bam_file("read", str(path)).decode()
    theirs = run_bytes(["samtools", "view", "-h", "--no-PG", str(path)]).stdout.decode()
    ours_header = "".join(line + "\n" for line in ours.splitlines() if line.startswith("@"))
    theirs_header = "".join(line + "\n" for line in theirs.splitlines() if line.startswith("@"))
    assert ours_header == theirs_header == HEADER
    assert_same_records([l for l in theirs.splitlines() if not l.startswith("@")],
                        [l for l in ours.splitlines() if not l.startswith("@")])


def parse_dump(text):
    """Per reference: (mapped, unmapped) of the pseudo-bin, chunk and linear offsets; and n_no_coor."""
    references = []
    offsets = []
    no_coordinate = None
    for line in text.splitlines():
        if m := re.fullmatch(r"Ref (\d+) has (\d+) bins", line):
            assert int(m.group(1)) == len(references)
            references.append(None)
        elif m := re.fullmatch(r"Magic bin says placed unmapped begin (\d+),(\d+) end (\d+),(\d+), "
                               r"num mapped (\d+), unmapped (\d+)", line):
            references[-1] = (int(m.group(5)), int(m.group(6)))
            offsets += [(int(m.group(1)), int(m.group(2))), (int(m.group(3)), int(m.group(4)))]
        elif m := re.fullmatch(r"(?:Start|End|Linear) is file offset (\d+) block offset (\d+)", line) or \
                re.fullmatch(r"Linear file offset (\d+) block offset (\d+) \(\d+ - \d+\)", line):
            offsets.append((int(m.group(1)), int(m.group(2))))
        elif m := re.fullmatch(r"Got n_no_coor (\d+)", line):
            no_coordinate = int(m.group(1))
        else:
            assert re.fullmatch(r"n_ref is \d+|Ref \d+ bin \d+ has \d+ chunks|Ref \d+ has \d+ total real chunks|"
                                r"Ref \d+ has \d+ linear intervals", line), line
    return references, offsets, no_coordinate


@pytest.mark.parametrize("writer", ["samtools", "library"])
def test_index_dump_agrees_with_samtools(tmp_path, writer):
    records = fixture_records()
    if writer == "samtools":
        path = samtools_bam(tmp_path, records)
    else:
        path = tmp_path / "ours.bam"
        write_with_library(path, HEADER, records)
    run_bytes(["samtools", "index", str(path)])
    dump = bam_file("index", str(path) + ".bai").decode()
    assert dump.startswith("n_ref is 2\n")
    references, offsets, no_coordinate = parse_dump(dump)
    assert len(offsets) > 4

    stats = [line.split("\t") for line in run_bytes(["samtools", "idxstats", str(path)]).stdout.decode().splitlines()]
    assert [(int(s[2]), int(s[3])) for s in stats if s[0] != "*"] == references
    assert [int(s[3]) for s in stats if s[0] == "*"] == [no_coordinate]

    # samtools finds records through the index.
    region = run_bytes(["samtools", "view", str(path), "chr1:300-40005"]).stdout.decode().splitlines()
    assert [line.split("\t")[0] for line in region] == ["long", "pair1", "types"]

    # Every offset points into a block of the file.
    data = path.read_bytes()
    blocks = dict(bgzf_blocks(data))
    for file_offset, block_offset in offsets:
        if file_offset == len(data):
            assert block_offset == 0
        else:
            assert file_offset in blocks and block_offset <= blocks[file_offset], (file_offset, block_offset)
