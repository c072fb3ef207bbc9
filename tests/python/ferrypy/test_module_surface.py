"""The class, its enumerations, static queries, docstrings and the errors of bad arguments."""

import inspect

import numpy as np
import pytest

import ferrypy
from conftest import R, valid_read

ENUMS = {
    "status": ["disconnected", "preparing_connection", "loading_config", "loading_alignment_index",
               "loading_bed_file", "connecting", "connected", "error_state"],
    "result": ["success", "no_connection", "already_connected", "not_ready", "timed_out", "invalid_response",
               "basecall_config_unavailable", "barcode_kit_unavailable", "align_index_unavailable",
               "bed_file_unavailable", "file_load_timeout", "failed", "bad_request", "bad_reply",
               "invalid_aligner_options"],
    "pass_read_result": ["read_accepted", "not_accepting_reads", "queue_full", "bad_read"],
    "read_priority": ["high_priority", "medium_priority", "low_priority"],
}


@pytest.mark.parametrize("name, members", ENUMS.items())
def test_enumerations_are_nested_with_their_values(name, members):
    enum = getattr(R, name)
    assert {member: int(getattr(enum, member)) for member in members} == {m: i for i, m in enumerate(members)}
    assert len(enum.__members__) == len(members)


@pytest.mark.parametrize("method, signature", [
    ("__init__", "(self: ferrypy.Readferry, address: str, config: str, num_threads: int = 1)"),
    ("set_params", "(self: ferrypy.Readferry, params: dict)"),
    ("pass_read", "(self: ferrypy.Readferry, read: dict, wait_duration_ms: int = 0)"),
    ("pass_reads", "(self: ferrypy.Readferry, reads: list, wait_duration_ms: int = 0)"),
    ("finish", "(self: ferrypy.Readferry, timeout: int)"),
])
def test_argument_names_and_defaults(method, signature):
    assert method + signature + " -> " in getattr(R, method).__doc__.splitlines()[0]


@pytest.mark.parametrize("function, first_line", [
    (R.__init__, "Constructor connects to a basecall service at the specified port."),
    (R.set_params, "Parameter setter for connection to the server."),
    (R.get_status, "Get the status of the client."),
    (R.get_error_message, "Get the error message, if any."),
    (R.get_internal_state, "For diagnostics/debugging use only."),
    (R.connect, "Connect to basecall server."),
    (R.pass_read, "Pass a read to the caller."),
    (R.pass_reads, "Pass a read to the caller."),
    (R.get_completed_reads, "Get completed reads."),
    (R.finish, "Blocks until all reads are finished processing."),
    (R.disconnect, "Puts the client into the 'disconnected' state, disconnecting from the server if required"),
    (R.get_basecalling_config, "Get the basecalling config used by this client."),
    (R.get_alignment_sam_header, "Get the SAM header for the alignment index file in use by this client."),
    (R.get_barcode_kits, "Query method for retrieving barcode kits supported by the server."),
    (R.get_server_stats, "Query method for retrieving the server statistics."),
    (R.get_server_information, "Confirm that a server at the specified address exists, and get basic information"),
    (R.get_server_internal_state, "For diagnostics/debugging use only."),
    (R.get_software_version, "Get the software version that the library was compiled from."),
    (R.get_protocol_version, "Get the protocol version that the server client is using."),
    (ferrypy.test_metadata_to_dict,
     "Helper function for use in testing conversion of Metadata objects to a Python dicts"),
    (ferrypy.test_datasets_to_dict,
     "Helper function for use in testing conversion of DatasetMap objects to Python dicts."),
    (ferrypy.test_dict_to_readholder,
     "Helper function for use in testing conversion of python dict to ReadHolder object."),
    (ferrypy.test_readholder_to_dict,
     "Helper function for use in testing conversion of a ReadHolder object to a python dict."),
    (ferrypy.test_str_list_concat, "Helper function for use in testing the str_list_to_std_string() function."),
    (ferrypy.test_config_details_to_dict,
     "Helper function for use in testing the config_details_to_dict() function."),
    (ferrypy.test_text_to_dict, "Helper function for use in testing the conversion of text that need not be UTF-8."),
    (ferrypy.test_hold_completed_reads,
     "Helper function for use in testing get_completed_reads(): the client holds one completed read per "
     "(read_tag, read_id, kind) entry as if an earlier call had not converted it. Kinds: 'convertible', "
     "'alignments_without_sam_record', 'modified_bases_not_matching_sequence' and 'unmapped' (a read with "
     "modified bases and no alignments, named by its read_id)."),
])
def test_docstrings(function, first_line):
    # pybind11 puts the signature first and a blank line after it.
    lines = function.__doc__.splitlines()
    assert lines[1] == "" and lines[2] == first_line


def test_set_params_docstring_lists_every_parameter_and_result():
    doc = R.set_params.__doc__
    for word in ["client_name", "query_timeout", "server_file_load_timeout", "pass_read_timeout",
                 "connection_timeout", "reconnect_timeout", "max_message_size", "max_reply_size", "max_reads_queued",
                 "max_server_read_failures", "priority", "move_enabled", "barcode_kits",
                 "require_barcodes_both_ends", "enable_trim_barcodes", "trim_adapters", "trim_primers",
                 "align_ref", "bed_file", "barcode_list", "pair_by_channel", "chunk_size", "estimate_poly_a",
                 "poly_a_config", "success", "already_connected", "failed"]:
        assert word in doc


def test_static_methods_and_versions():
    for name in ["get_barcode_kits", "get_server_stats", "get_server_information", "get_server_internal_state",
                 "get_software_version", "get_protocol_version"]:
        assert isinstance(inspect.getattr_static(R, name), staticmethod)
    assert R.get_software_version() == (7, 9, 8)
    assert R.get_protocol_version() == (22, 0, 0)


@pytest.mark.parametrize("num_threads", [0, 101, -1])
def test_worker_thread_count_out_of_range(num_threads):
    with pytest.raises(RuntimeError, match="^Invalid number of worker threads specified.$"):
        R("1", "c", num_threads)


def test_one_and_a_hundred_engines():
    assert repr(R("1", "c")) == "Readferry(status=disconnected)"
    assert repr(R("1", "c", num_threads=100)).splitlines() == ["Readferry(status=disconnected)"] * 100


def test_negative_waits_raise_after_the_read_is_converted():
    client = R("1", "c")
    for call in (lambda w: client.pass_read(valid_read(), w), lambda w: client.pass_reads([valid_read()], w)):
        with pytest.raises(ValueError, match="^wait_duration_ms. Must be greater than or equal to zero.$"):
            call(-1)
    # A read the conversion rejects is answered first.
    assert client.pass_read(valid_read(start_time=None), -1) == R.pass_read_result.bad_read
    assert client.pass_read(valid_read(), wait_duration_ms=2**40) == R.pass_read_result.not_accepting_reads


def test_negative_finish_timeout_raises():
    with pytest.raises(RuntimeError, match=r"^Negative timeout specified for finish\(\) method.$"):
        R("1", "c").finish(-1)


@pytest.mark.parametrize("call, args", [
    (R.pass_read, (np.zeros(3),)),         # not a dict
    (R.pass_reads, ({"read_tag": 1},)),    # not a list
    (R.set_params, ([("query_timeout", 1)],)),
])
def test_wrong_argument_types_raise_type_errors(call, args):
    with pytest.raises(TypeError):
        call(R("1", "c"), *args)


def test_disconnected_client():
    client = R("1", "c", 3)
    assert client.get_status() == R.status.disconnected
    assert client.get_error_message() == ""
    assert client.finish(0) == R.result.no_connection
    assert client.disconnect() == R.result.no_connection
    assert client.get_completed_reads() == []
    assert client.get_basecalling_config() == ({}, R.result.no_connection)
    assert client.get_alignment_sam_header() == ("", R.result.no_connection)


@pytest.mark.parametrize("query, missing", [
    (R.get_barcode_kits, None),
    (R.get_server_stats, None),
    (R.get_server_information, "No information available"),
    (R.get_server_internal_state, None),
])
def test_queries_without_a_server(tmp_path, query, missing):
    assert query("ipc://%s/nobody.sock" % tmp_path, 100) == (missing, R.result.timed_out)


@pytest.mark.parametrize("timeout", [-1, 2**32])
def test_query_timeouts_must_fit_32_bits(timeout):
    with pytest.raises(TypeError):
        R.get_server_stats("1", timeout)
