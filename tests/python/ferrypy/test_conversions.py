"""Python values to reads and parameters, and reads, metadata and datasets back to Python."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ferrypy
from conftest import R, valid_read

ACCEPTED = R.pass_read_result.not_accepting_reads  # a disconnected client's answer to a well-formed read
REJECTED = R.pass_read_result.bad_read


class Float(float):
    pass


# A disconnected client refuses every well-formed read with not_accepting_reads; a read the
# conversion rejects is answered bad_read before that, so the answer shows the conversion.
@pytest.mark.parametrize("changes, expected", [
    ({}, ACCEPTED),
    ({"daq_offset": 0}, REJECTED),                   # an int is not a float
    ({"daq_offset": 0.0}, ACCEPTED),
    ({"daq_scaling": Float(0.5)}, ACCEPTED),         # float subclasses are floats
    ({"sampling_rate": "5000"}, REJECTED),
    ({"raw_data": np.arange(200, dtype=np.int32)}, REJECTED),
    ({"raw_data": np.arange(200, dtype=np.uint16)}, REJECTED),
    ({"raw_data": np.arange(400, dtype=np.int16)[::2]}, ACCEPTED),   # strided view
    ({"raw_data": np.zeros((2, 100), dtype=np.int16)}, REJECTED),  # two-dimensional
    ({"raw_data": list(range(200))}, REJECTED),
    ({"raw_data": np.arange(200, dtype=np.int16).astype(">i2")}, REJECTED),  # not int16-equivalent here
    ({"read_tag": 4294967295}, ACCEPTED),
    ({"read_tag": 4294967296}, REJECTED),
    ({"read_tag": -1}, REJECTED),
    ({"read_tag": 1.0}, REJECTED),
    ({"read_id": ""}, REJECTED),
    ({"read_id": b"read-1"}, REJECTED),
    ({"start_time": None}, REJECTED),
    ({"start_time": -5}, REJECTED),
    ({"start_time": 2**64 - 1}, ACCEPTED),
    ({"start_time": 2**64}, REJECTED),
    ({"read_id": None, "filename": "x.fast5"}, REJECTED),  # extra keys do not count
    ({"filename": "x.fast5", "extra": object()}, ACCEPTED),
    ({"channel": 5, "mux": 2, "duration": 200, "run_id": "r", "sequencing_kit": "k", "end_reason": "e"}, ACCEPTED),
    ({"channel": 2**31}, REJECTED),
    ({"channel": -3}, ACCEPTED),
    ({"mux": -1}, REJECTED),
    ({"run_id": 7}, REJECTED),
    ({"end_reason": "e", "sequencing_kit": 1.5}, REJECTED),
    ({"\udcff": 1}, ACCEPTED),                       # a str key with a lone surrogate is no read key
    ({"read_id\ud800": "x", "x\udfff\ud800": 2.0}, ACCEPTED),
])
def test_read_dict_conversion(changes, expected):
    client = R("ipc:///nonexistent/ferry.sock", "ferry_dna_fast")
    assert client.pass_read(valid_read(**changes)) == expected
    assert client.pass_reads([valid_read(**changes)]) == expected


@pytest.mark.parametrize("read", [{}, {"read_tag": 1}, {1: 2}])
def test_incomplete_read_dicts_are_bad_reads(read):
    assert R("1", "c").pass_read(read) == REJECTED


# pass_reads converts an element that is not a dict with dict(), which calls its keys() and
# __getitem__: Python code that may change the very list being converted. The list is
# converted as it was passed (a snapshot). Each mutation below runs once, in the conversion of
# the first element; the second is a valid read and the third an incomplete one, so a
# conversion of the list as passed ends in bad_read. The list is long enough (40 MB of item
# pointers) that its item array is a mapping of its own, returned to the system when the list
# lets it go, so a conversion that went on reading it fails at once instead of by chance.
MUTATING_ELEMENT = textwrap.dedent("""
    import sys
    import numpy as np
    import ferrypy
    method, mutation = sys.argv[1], sys.argv[2]
    def valid_read():
        return {"read_tag": 1, "raw_data": np.arange(200, dtype=np.int16), "read_id": "read-1",
                "daq_offset": 10.0, "daq_scaling": 0.175, "sampling_rate": 5000.0, "start_time": 0}
    class Mutating:
        def __init__(self):
            self.read, self.done = valid_read(), False
        def mutate(self, name):
            if name == method and not self.done:
                self.done = True
                exec(mutation, {"reads": reads})
        def keys(self):
            self.mutate("keys")
            return list(self.read)
        def __getitem__(self, key):
            self.mutate("getitem")
            return self.read[key]
    reads = [Mutating(), valid_read(), {}] + [None] * 5000000
    print(ferrypy.Readferry("1", "c").pass_reads(reads).name)
""")


@pytest.mark.parametrize("method, mutation", [
    ("keys", "reads.clear()"),
    ("keys", "reads.extend([None] * 5000000)"),    # grown: the item array moves
    ("getitem", "del reads[:]"),
])
def test_pass_reads_converts_the_list_as_passed_while_an_element_changes_it(method, mutation):
    # A child interpreter: the fault was a segmentation fault.
    result = subprocess.run([sys.executable, "-c", MUTATING_ELEMENT, method, mutation], capture_output=True,
                            text=True, timeout=60, env=dict(os.environ))
    assert (result.returncode, result.stdout) == (0, "bad_read\n"), result.stderr


def test_pass_reads_rejects_the_whole_list_for_one_bad_read_and_converts_non_dicts():
    client = R("1", "c")
    assert client.pass_reads([valid_read(), valid_read(start_time=None)]) == REJECTED
    # A list of (key, value) pairs becomes a dict through the dict constructor.
    assert client.pass_reads([list(valid_read().items())]) == ACCEPTED
    with pytest.raises(TypeError):
        client.pass_reads([42])


def test_str_list_concat():
    assert ferrypy.test_str_list_concat(["a", "b"]) == (True, "a b")
    assert ferrypy.test_str_list_concat([]) == (True, "")
    assert ferrypy.test_str_list_concat(["one"]) == (True, "one")
    assert ferrypy.test_str_list_concat(["a", 2, "c"]) == (False, "a")
    # A space only between non-empty pieces of the text built so far.
    assert ferrypy.test_str_list_concat(["", "a", "", "b"]) == (True, "a  b")


def test_metadata_to_dict():
    result = ferrypy.test_metadata_to_dict()
    assert result == {"read_id": "Test read-id", "channel": 4, "daq_scaling": pytest.approx(2.7),
                      "duration": 12000450138}
    assert [type(result[k]) for k in ("read_id", "channel", "daq_scaling", "duration")] == [str, int, float, int]


def test_config_details_to_dict():
    assert ferrypy.test_config_details_to_dict() == {
        "config_name": "test_config_filename.cfg", "model_type": "test_model_type",
        "model_version_id": "test_model_version_id", "model_stride": 1, "duplex": False}
    assert type(ferrypy.test_config_details_to_dict()["duplex"]) is bool


def check_sample_datasets(datasets):
    assert list(datasets) == ["raw_data", "sequence", "qstring", "movement", "base_mod_probs", "align_results"]
    raw = datasets["raw_data"]
    assert raw.dtype == np.int16 and raw.tolist() == [-5, 0, 7, 32767, -32768]
    assert datasets["sequence"] == "ACGTACGT" and datasets["qstring"] == "!+5?!+5?"
    moves = datasets["movement"]
    assert moves.dtype == np.uint8 and moves.ndim == 1 and moves.tolist() == [1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0]
    probs = datasets["base_mod_probs"]
    assert probs.dtype == np.uint8 and probs.shape == (8, 2)
    assert probs[3].tolist() == [96, 112]  # row-major: element 6 and 7
    rows = datasets["align_results"]
    assert rows.dtype == ferrypy.AlignResults and rows.shape == (2,)
    assert rows["genome"].tolist() == [b"chr1", b"chr2"]
    assert rows["direction"].tolist() == [b"+", b"-"]
    assert rows["genome_start"].tolist() == [100, 5000] and rows["genome_end"].tolist() == [108, 5008]
    first = rows[0]
    assert (first["num_correct"], first["score"], first["bed_hits"], first["mapping_quality"]) == (8, 42, 1, 60)
    assert (first["coverage"], first["identity"], first["accuracy"]) == (1.0, 0.75, 0.5)
    assert rows["secondary_alignment"].tolist() == [0, 1] and rows["supplementary_alignment"].tolist() == [0, 1]


@pytest.mark.parametrize("text", [b"chr\xff1", b"\xc3(", b"\xed\xa0\x80", b"a\x00b", b"\xe2\x82\xac plain UTF-8"])
def test_text_that_is_not_utf8_converts_losslessly(text):
    # Metadata keys and values, the read_id and the sequence and quality datasets carry the text.
    read = ferrypy.test_text_to_dict(text)
    expected = text.decode("utf-8", "surrogateescape")
    assert read["metadata"] == {"read_id": expected, expected: expected}
    assert read["datasets"] == {"sequence": expected, "qstring": expected}
    assert expected.encode("utf-8", "surrogateescape") == text


@pytest.mark.parametrize("kind, read_id, failure", [
    ("alignments_without_sam_record", b"bad-\xff", "Malformed alignment SAM line"),
    ("unmapped", b"a read id with spaces",
     "make_unmapped_sam_line failed: Invalid character in read_name string provided!"),
    ("modified_bases_not_matching_sequence", b"mods",
     "generate_modbase_string failed: Mismatch between modbase_probs size and sequence length"),
])
def test_a_read_that_cannot_be_rendered_comes_back_once_with_what_converted_and_the_failure_named(
        kind, read_id, failure):
    client = R("1", "c")
    ferrypy.test_hold_completed_reads(client, [(1, b"good-1", "convertible"), (2, read_id, kind),
                                               (3, b"good-3", "convertible")])
    groups = client.get_completed_reads()
    assert [[read["read_tag"] for read in group] for group in groups] == [[1], [2], [3]]
    good = [groups[0][0], groups[2][0]]
    assert all("conversion_error" not in read for read in good)
    bad = groups[1][0]
    assert bad["conversion_error"].startswith("alignment_sam_record: " + failure), bad["conversion_error"]
    # Everything else converted: the metadata and every dataset.
    assert bad["metadata"]["read_id"] == read_id.decode("utf-8", "surrogateescape")
    assert "alignment_sam_record" not in bad["metadata"]
    if kind == "alignments_without_sam_record":
        check_sample_datasets(bad["datasets"])
    else:
        assert bad["datasets"]["sequence"] == "ACGT" and bad["datasets"]["base_mod_probs"].shape[1] == 2
    # Returned once: later calls have nothing to return and raise nothing.
    for _ in range(2):
        assert client.get_completed_reads() == []


def test_the_unmapped_kind_renders_with_a_name_sam_can_carry():
    # The control of the case above: the same read named without a space converts whole.
    client = R("1", "c")
    ferrypy.test_hold_completed_reads(client, [(1, b"read-1", "unmapped")])
    [[read]] = client.get_completed_reads()
    assert "conversion_error" not in read
    fields = read["metadata"]["alignment_sam_record"].split("\t")
    assert fields[0] == "read-1" and fields[2] == "*" and any(f.startswith("MM:Z:") for f in fields)


def test_datasets_to_dict():
    check_sample_datasets(ferrypy.test_datasets_to_dict())


def test_converted_arrays_own_their_data():
    first = ferrypy.test_datasets_to_dict()
    for name in ("raw_data", "movement", "base_mod_probs", "align_results"):
        assert first[name].flags.owndata and first[name].flags.writeable
    first["raw_data"][0] = 99
    assert ferrypy.test_datasets_to_dict()["raw_data"][0] == -5


def test_readholder_to_dict():
    read = ferrypy.test_readholder_to_dict()
    assert list(read) == ["read_tag", "sub_tag", "priority", "metadata", "datasets"]
    assert (read["read_tag"], read["sub_tag"], read["priority"]) == (17, 0, R.read_priority.low_priority)
    assert read["metadata"] == {"channel": 4, "daq_scaling": 2.5, "read_id": "sample-read", "start_time": 123456}
    check_sample_datasets(read["datasets"])


def test_dict_to_readholder():
    read = ferrypy.test_dict_to_readholder()
    assert (read["read_tag"], read["sub_tag"], read["priority"]) == (42, 0, R.read_priority.medium_priority)
    assert read["metadata"] == {"read_id": "dict-read", "daq_offset": 4.0, "daq_scaling": 0.5,
                                "sampling_rate": 4000.0, "start_time": 1000, "channel": 7, "mux": 2,
                                "run_id": "run-1"}
    assert list(read["datasets"]) == ["raw_data"]
    assert read["datasets"]["raw_data"].dtype == np.int16
    assert read["datasets"]["raw_data"].tolist() == [1, -2, 3, -4, 5, -6]


def test_align_results_layout():
    dtype = ferrypy.AlignResults
    assert dtype.itemsize == 320
    expected = {"genome": ("S254", 0), "direction": ("S2", 254), "coverage": ("<f4", 292),
                "identity": ("<f4", 296), "accuracy": ("<f4", 300), "score": ("<i4", 304),
                "bed_hits": ("<i4", 308), "mapping_quality": ("<i4", 312),
                "secondary_alignment": ("u1", 316), "supplementary_alignment": ("u1", 317)}
    ints = ["genome_start", "genome_end", "strand_start", "strand_end", "num_events", "num_insertions",
            "num_deletions", "num_aligned", "num_correct"]
    expected.update({name: ("<i4", 256 + 4 * i) for i, name in enumerate(ints)})
    assert list(dtype.names) == ["genome", "direction"] + ints + [
        "coverage", "identity", "accuracy", "score", "bed_hits", "mapping_quality",
        "secondary_alignment", "supplementary_alignment"]
    for name, (kind, offset) in expected.items():
        field_type, field_offset = dtype.fields[name][:2]
        assert (name, field_type.str.lstrip("|"), field_offset) == (name, kind.lstrip("|"), offset)


# Parameter dicts: what set_params makes of them on a disconnected client.
@pytest.mark.parametrize("params, expected", [
    ({}, R.result.success),
    ({"client_name": "python", "query_timeout": 500, "max_reads_queued": 2**40, "move_enabled": True}, R.result.success),
    ({"barcode_kits": ["FRY-BC12", "FRY-NB24"], "barcode_list": []}, R.result.success),
    ({"barcode_kits": ["FRY-BC12", 3]}, R.result.failed),          # list element not a str
    ({"no_such_parameter": 1}, R.result.failed),
    ({"client_name": "x", "no_such_parameter": 1}, R.result.failed),
    ({"query_timeout": "500"}, R.result.failed),                   # not castable
    ({"query_timeout": -1}, R.result.failed),
    ({"query_timeout": 2**32}, R.result.failed),                   # does not fit 32 bits
    ({"max_reads_queued": 2**64}, R.result.failed),
    ({"max_reply_size": 2**30}, R.result.success),                # bytes one reply frame may take
    ({"max_message_size": 0}, R.result.failed),                    # values the client cannot work with
    ({"max_reply_size": 1000}, R.result.failed),
    ({"query_timeout": 1.5}, R.result.failed),
    ({"align_ref": 5}, R.result.success),                          # a non-str text value stores ""
    ({"priority": R.read_priority.high_priority}, R.result.success),
    ({"priority": 0}, R.result.failed),                            # must be a read_priority member
    ({1: 2}, R.result.failed),
    ({b"client_name": "x"}, R.result.failed),                      # bytes name no parameter
    ({b"priority": R.read_priority.high_priority}, R.result.failed),
    ({"client_name\udcff": "x"}, R.result.failed),
])
def test_set_params(params, expected):
    assert R("1", "c", 2).set_params(params) == expected


def test_a_refused_value_is_named_and_changes_nothing():
    client = R("1", "c", 2)
    assert client.set_params({"max_message_size": 0, "priority": R.read_priority.high_priority}) == R.result.failed
    assert "max_message_size must be from 1 to" in client.get_error_message()
