"""SAM records made by the library, read back by readers nobody here wrote.

samtools must accept every record (also when converting it to BAM and back), and pysam
(htslib's MM/ML parser) must find the modified positions and probabilities that went in.
The program that prints the records is named by SAM_LINES_PROGRAM.
"""

import gzip
import random
import re
import struct
import subprocess

import pysam
import pytest

from conftest import SAM_LINES, program, same_value, tags_of

HEADER = "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:1000000\n@SQ\tSN:chr2\tLN:500000\n"


def run_program(*args, stdin=None):
    result = subprocess.run([program(SAM_LINES), *args], input=stdin, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout.splitlines()


def modbase_line(sequence, alphabet, context, threshold, probabilities):
    lines = run_program("modbase", sequence, alphabet, context, str(threshold),
                        ",".join(str(p) for p in probabilities))
    assert len(lines) == 1
    return lines[0]


def samtools(args, data):
    return subprocess.run(["samtools", *args], input=data, capture_output=True, timeout=60)


def check_with_samtools(lines):
    """samtools reads the records as SAM and again after a BAM round trip, and finds the
    same fields and tags in both."""
    assert lines
    text = (HEADER + "".join(line + "\n" for line in lines)).encode()
    as_sam = samtools(["view", "-"], text)
    assert as_sam.returncode == 0 and as_sam.stderr == b"", as_sam.stderr.decode()
    as_bam = samtools(["view", "-b", "-"], text)
    assert as_bam.returncode == 0 and as_bam.stderr == b"", as_bam.stderr.decode()
    back = samtools(["view", "-"], as_bam.stdout)
    assert back.returncode == 0 and back.stderr == b"", back.stderr.decode()
    for output in (as_sam.stdout.decode(), back.stdout.decode()):
        records = output.splitlines()
        assert len(records) == len(lines)
        for ours, theirs in zip(lines, records):
            assert theirs.split("\t")[:11] == ours.split("\t")[:11]
            our_tags = tags_of(ours)
            their_tags = tags_of(theirs)
            assert their_tags.keys() == our_tags.keys()
            for name, (kind, value) in our_tags.items():
                their_kind, their_value = their_tags[name]
                assert their_kind == kind, name
                assert same_value(kind, value, their_value), (name, value, their_value)


def expected_modified_bases(sequence, alphabet, context, threshold, probabilities):
    """What an MM/ML reader should find, worked out from the inputs by the documented rule:
    a base without a motif is listed where any of its modifications reaches the threshold,
    a base with a motif at every motif hit, each with its own channel's probability."""
    codes = alphabet.split()
    channels = len(codes)
    motifs = {}
    if context:
        for base, part in zip("ACGT", context.split(":")):
            if part != "_":
                motifs[base] = (part.replace("X", base), part.index("X"))
    base_of = []
    base = None
    for code in codes:
        if code in "ACGT":
            base = code[0]
        base_of.append(base)
    mod_channels = {b: [i for i, code in enumerate(codes) if code not in "ACGT" and base_of[i] == b] for b in "ACGT"}

    def listed(b):
        if b in motifs:
            motif, offset = motifs[b]
            hits = [m.start() + offset for m in re.finditer("(?=%s)" % motif, sequence)]
            return [j for j in hits if sequence[j] == b]
        return [j for j, s in enumerate(sequence) if s == b and
                any(probabilities[j * channels + i] >= threshold for i in mod_channels[b])]

    expected = {}
    for i, code in enumerate(codes):
        if code in "ACGT":
            continue
        b = base_of[i]
        key = (b, 0, int(code) if code.isdigit() else code)
        positions = [(j, probabilities[j * channels + i]) for j in listed(b)]
        if positions:
            expected[key] = positions
    return expected


def random_sequence(rng, length):
    return "".join(rng.choice("ACGT") for _ in range(length))


MODBASE_CASES = [
    # (name, alphabet, context, threshold)
    ("one modification", "A C m G T", "", 128),
    ("two modifications of one base", "A C h m G T", "", 100),
    ("a ChEBI code", "A C 76792 G T", "", 90),
    ("one modification in CG context", "A C m G T", "_:XG:_:_", 128),
    ("two modifications in CG context", "A C h m G T", "_:XG:_:_", 200),
    ("two bases, one in context", "A a C m G T", "_:XG:_:_", 150),
    ("a ChEBI code and a letter on A in GATC context", "A 17596 a C G T", "GXTC:_:_:_", 50),
    ("threshold zero lists every base", "A C m G T", "", 0),
]


@pytest.mark.parametrize("name,alphabet,context,threshold", MODBASE_CASES, ids=[c[0] for c in MODBASE_CASES])
def test_modified_bases_read_back_by_pysam(name, alphabet, context, threshold):
    rng = random.Random(name)
    sequence = random_sequence(rng, 60) + "GATCCGCGATC"
    channels = len(alphabet.split())
    probabilities = [rng.randrange(256) for _ in range(len(sequence) * channels)]
    line = modbase_line(sequence, alphabet, context, threshold, probabilities)

    record = pysam.AlignedSegment.fromstring(line, pysam.AlignmentHeader.from_dict({"HD": {"VN": "1.6"}}))
    found = {key: list(positions) for key, positions in record.modified_bases.items() if positions}
    expected = expected_modified_bases(sequence, alphabet, context, threshold, probabilities)
    assert expected, "the case should list some positions"
    assert found == expected
    assert record.get_tag("MN") == len(sequence)
    check_with_samtools([line])


def test_canonical_only_alphabet_has_no_modifications():
    line = modbase_line("ACGT", "A C G T", "", 0, [0] * 16)
    record = pysam.AlignedSegment.fromstring(line, pysam.AlignmentHeader.from_dict({"HD": {"VN": "1.6"}}))
    assert not record.modified_bases
    check_with_samtools([line])


def test_every_read_tag_is_accepted_by_samtools():
    lines = run_program("reads")
    assert len(lines) == 7
    tags = set()
    for line in lines:
        tags |= tags_of(line).keys()
    # Between them the reads carry every tag the library writes.
    assert tags == {"qs", "mx", "ch", "rn", "st", "f5", "ns", "ts", "sm", "sd", "sv", "du", "pt", "pi", "sp", "TS",
                    "RX", "bh", "dx", "MM", "ML", "MN", "mv", "NM"}
    check_with_samtools(lines)


def test_move_table_elements_fit_a_signed_byte():
    lines = run_program("reads")
    moves = [tags_of(line)["mv"] for line in lines if "mv" in tags_of(line)]
    assert moves == [("B", "c,6,1,0,0,1,127,0,127,73,127,127,0,0,1")]
    record = pysam.AlignedSegment.fromstring(
        [line for line in lines if "\tmv:" in line][0], pysam.AlignmentHeader.from_dict(
            {"HD": {"VN": "1.6"}, "SQ": [{"SN": "chr1", "LN": 1000000}, {"SN": "chr2", "LN": 500000}]}))
    assert list(record.get_tag("mv")) == [6, 1, 0, 0, 1, 127, 0, 127, 73, 127, 127, 0, 0, 1]


def long_cigar_record():
    cigar = "1M1I" * 35000
    return "long\t0\tchr1\t11\t60\t%s\t*\t0\t0\t%s\t%s\tNM:i:0" % (cigar, "A" * 70000, "I" * 70000)


REWRITE_INPUT = [
    "pair\t99\tchr1\t100\t60\t4M\t=\t300\t204\tACGT\tABCD",
    "pair\t147\tchr1\t300\t60\t2S2M\tchr1\t100\t-204\tACGU\t*",
    "other\t97\tchr1\t100\t60\t3M1D1M\tchr2\t5\t0\tACGT\tABCD\tXA:A:z\tNM:i:-5\tXZ:Z:free text\tXH:H:1AE3",
    "floats\t4\t*\t0\t0\t*\t*\t0\t0\tACGTN\t!!!!!\tXF:f:0.25\tYF:f:3\tZF:f:-150",
    "arrays\t4\t*\t0\t0\t*\t*\t0\t0\tA\t!\tXc:B:c,-128,127\tXC:B:C,0,255\tXs:B:s,-32768,32767\tXS:B:S,65535\t"
    "Xi:B:i,-2147483648,2147483647\tXI:B:I,4294967295\tXf:B:f,0.5,-2\tXe:B:C",
    "unmapped\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
]


def test_rewritten_records_are_accepted_by_samtools():
    lines = run_program("rewrite", stdin="".join(line + "\n" for line in REWRITE_INPUT + [long_cigar_record()]))
    assert len(lines) == len(REWRITE_INPUT) + 1
    assert lines[0] == "pair\t99\tchr1\t100\t60\t4M\t=\t300\t0\tACGT\tABCD"
    assert lines[-1] == long_cigar_record()
    check_with_samtools(lines)


# (name, flag, reference, position, CIGAR, sequence): spans of one base, of none, and across
# the 16 kb and 128 kb bin boundaries.
BIN_RECORDS = [
    ("no_cigar_at_1", 0, "chr1", 1, "*", "A"),
    ("no_cigar_at_16385", 0, "chr1", 16385, "*", "A"),
    ("no_cigar_at_32769", 0, "chr1", 32769, "*", "A"),
    ("unmapped_at_1", 4, "chr1", 1, "*", "A"),
    ("unplaced", 4, "*", 0, "*", "A"),
    ("unmapped_with_a_cigar_across_16k", 4, "chr1", 16300, "100M", "A" * 100),
    ("soft_clip_only_at_16384", 0, "chr1", 16384, "5S", "A" * 5),
    ("soft_clip_only_at_16385", 0, "chr1", 16385, "5S", "A" * 5),
    ("insertion_only", 0, "chr1", 1, "3S2I", "A" * 5),
    ("hard_and_soft_clips_only", 256, "chr1", 16385, "5H3S", "A" * 3),
    ("one_base_at_16384", 0, "chr1", 16384, "1M", "A"),
    ("across_16k", 0, "chr1", 16300, "100M", "A" * 100),
    ("across_128k", 0, "chr1", 131001, "1000M", "A" * 1000),
    ("deletion_across_16k", 0, "chr2", 16380, "2M10D2M", "A" * 4),
]


def bins_written_by_samtools(lines):
    """The bin field of each record of the BAM file samtools makes of the SAM records."""
    text = (HEADER + "".join(line + "\n" for line in lines)).encode()
    result = samtools(["view", "-b", "-"], text)
    assert result.returncode == 0, result.stderr.decode()
    data = gzip.decompress(result.stdout)
    assert data[:4] == b"BAM\1"
    (text_length,) = struct.unpack_from("<i", data, 4)
    offset = 8 + text_length
    (references,) = struct.unpack_from("<i", data, offset)
    offset += 4
    for _ in range(references):
        (name_length,) = struct.unpack_from("<i", data, offset)
        offset += 4 + name_length + 4
    bins = []
    while offset < len(data):
        block_size, _ref, _pos, _name_length, _mapq, bin_ = struct.unpack_from("<iiiBBH", data, offset)
        bins.append(bin_)
        offset += 4 + block_size
    return bins


def test_bins_are_the_ones_samtools_writes():
    lines = ["%s\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t*" % record for record in BIN_RECORDS]
    ours = [int(value) for value in run_program("bins", stdin="".join(line + "\n" for line in lines))]
    theirs = bins_written_by_samtools(lines)
    assert len(theirs) == len(lines)
    assert dict(zip((r[0] for r in BIN_RECORDS), ours)) == dict(zip((r[0] for r in BIN_RECORDS), theirs))
