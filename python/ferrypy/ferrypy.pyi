"""Type stubs of the ferrypy module, written by python/make_stubs.py from the module itself."""

from typing import ClassVar, Dict, List, Tuple

import numpy

AlignResults: numpy.dtype


class Readferry:
    class status:
        disconnected: ClassVar[Readferry.status]
        preparing_connection: ClassVar[Readferry.status]
        loading_config: ClassVar[Readferry.status]
        loading_alignment_index: ClassVar[Readferry.status]
        loading_bed_file: ClassVar[Readferry.status]
        connecting: ClassVar[Readferry.status]
        connected: ClassVar[Readferry.status]
        error_state: ClassVar[Readferry.status]
        __members__: ClassVar[Dict[str, Readferry.status]]
        def __init__(self, value: int) -> None: ...
        def __int__(self) -> int: ...
        def __index__(self) -> int: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    class result:
        success: ClassVar[Readferry.result]
        no_connection: ClassVar[Readferry.result]
        already_connected: ClassVar[Readferry.result]
        not_ready: ClassVar[Readferry.result]
        timed_out: ClassVar[Readferry.result]
        invalid_response: ClassVar[Readferry.result]
        basecall_config_unavailable: ClassVar[Readferry.result]
        barcode_kit_unavailable: ClassVar[Readferry.result]
        align_index_unavailable: ClassVar[Readferry.result]
        bed_file_unavailable: ClassVar[Readferry.result]
        file_load_timeout: ClassVar[Readferry.result]
        failed: ClassVar[Readferry.result]
        bad_request: ClassVar[Readferry.result]
        bad_reply: ClassVar[Readferry.result]
        invalid_aligner_options: ClassVar[Readferry.result]
        __members__: ClassVar[Dict[str, Readferry.result]]
        def __init__(self, value: int) -> None: ...
        def __int__(self) -> int: ...
        def __index__(self) -> int: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    class pass_read_result:
        read_accepted: ClassVar[Readferry.pass_read_result]
        not_accepting_reads: ClassVar[Readferry.pass_read_result]
        queue_full: ClassVar[Readferry.pass_read_result]
        bad_read: ClassVar[Readferry.pass_read_result]
        __members__: ClassVar[Dict[str, Readferry.pass_read_result]]
        def __init__(self, value: int) -> None: ...
        def __int__(self) -> int: ...
        def __index__(self) -> int: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    class read_priority:
        high_priority: ClassVar[Readferry.read_priority]
        medium_priority: ClassVar[Readferry.read_priority]
        low_priority: ClassVar[Readferry.read_priority]
        __members__: ClassVar[Dict[str, Readferry.read_priority]]
        def __init__(self, value: int) -> None: ...
        def __int__(self) -> int: ...
        def __index__(self) -> int: ...
        def __eq__(self, other: object) -> bool: ...
        def __ne__(self, other: object) -> bool: ...
        def __hash__(self) -> int: ...
        @property
        def name(self) -> str: ...
        @property
        def value(self) -> int: ...
    def __init__(self, address: str, config: str, num_threads: int = 1) -> None:
        """Constructor connects to a basecall service at the specified port.

        :param address: The address of the server: a port, "host:port", "tcp://host:port" (as ferry-server prints it),
            or an "ipc://" or "inproc://" endpoint.
        :param config: The name of the basecalling configuration: either a configuration file name, or a model set
            written as a canonical basecall model, a "|", a comma-separated list of zero or more modified-base models,
            a "|" and an optional duplex model.
        :param num_threads: The number of internal worker threads (clients) to use, 1 to 100.
        """
        ...
    def set_params(self, params: dict) -> Readferry.result:
        """Parameter setter for connection to the server.

        :param params: A dict of parameters. Allowed parameters, with their types and defaults:
            client_name (str, ""): a name for the client, shown in the server's log.
            query_timeout (int, 2000): milliseconds to wait for a reply from the server.
            server_file_load_timeout (int, 180): seconds the server may take to load a file.
            pass_read_timeout (int, 0): milliseconds pass_read waits for queue space when given 0.
            connection_timeout (int, 15000): milliseconds a first connection may take to get an answer
                from the server (0: the reconnect timeout alone); the server also drops a client
                silent for this long.
            reconnect_timeout (int, 300): seconds to keep trying to reconnect after losing the server.
            max_message_size (int, 256000): samples per message; longer reads go in several blocks.
            max_reply_size (int, 268435456): bytes one reply frame may take (0: no limit, otherwise at
                least 1048576); a reply that would make the client allocate far more than its size
                is refused.
            max_reads_queued (int, 20): reads held in the input queue.
            gather_wait_us (int, 0), pull_interval_us (int, 50), longest_pull_interval_us (int, 1000):
                the pacing of the traffic while reads trickle in (microseconds, each at most 1000000):
                how long a read passed alone waits for others to travel with, how long after a pull
                that brought reads the next comes, and how far the interval grows while none come.
                Longer waits cost less CPU and add latency.
            max_server_read_failures (int, 10): reconnections a read may survive before it is given up.
            priority (read_priority, medium_priority): the priority of the client's reads.
            move_enabled (bool, False): return move tables.
            barcode_kits (str or list of str, ""): the barcode kits to search for.
            require_barcodes_both_ends (bool, False): barcodes must be found at both ends.
            enable_trim_barcodes (bool, False): trim barcodes.
            trim_adapters (bool, False): trim adapters.
            trim_primers (bool, False): trim primers.
            align_ref (str, ""): the alignment index file.
            bed_file (str, ""): the bed file.
            barcode_list (str or list of str, ""): the barcodes to filter against (default no restriction).
            pair_by_channel (bool, False): pair reads by channel.
            chunk_size (int, server's default): the chunk size for basecalling.
            estimate_poly_a (bool, False): estimate poly-A/T tail lengths.
            poly_a_config (str, ""): a custom poly-A/T configuration file.
        :return: success, already_connected (the client is not disconnected) or failed (an unknown parameter,
            a name that is not a str such as b"client_name", or a value of the wrong type).
        """
        ...
    def get_status(self) -> Readferry.status:
        """Get the status of the client.

        :return: connected, disconnected or error_state (or one of the connecting states).
        """
        ...
    def get_error_message(self) -> str:
        """Get the error message, if any."""
        ...
    def get_internal_state(self) -> str:
        """For diagnostics/debugging use only."""
        ...
    def connect(self) -> Readferry.result:
        """Connect to basecall server.

        :return: success, failed, already_connected, timed_out, invalid_response, basecall_config_unavailable,
            barcode_kit_unavailable, align_index_unavailable or bed_file_unavailable. Every result other than
            success puts the object into the error state.
        """
        ...
    def pass_read(self, read: dict, wait_duration_ms: int = 0) -> Readferry.pass_read_result:
        """Pass a read to the caller.

        :param wait_duration_ms: Block until queue space is available or this many milliseconds have passed;
            zero does not block.
        A read is a dict. Required keys: read_tag (int), raw_data (1-D NumPy int16 array), read_id (str),
        daq_offset (float), daq_scaling (float), start_time (int), sampling_rate (float). Optional keys: channel
        (int), mux (int), run_id (str), sequencing_kit (str), end_reason (str). Duplex calling needs channel, mux
        and run_id; adapter or primer trimming needs sequencing_kit. Other keys are ignored.
        :return: success (read_accepted), not_accepting_reads, queue_full or bad_read.
        """
        ...
    def pass_reads(self, reads: list, wait_duration_ms: int = 0) -> Readferry.pass_read_result:
        """Pass a read to the caller.

        :param wait_duration_ms: Block until queue space is available or this many milliseconds have passed;
            zero does not block.
        A read is a dict. Required keys: read_tag (int), raw_data (1-D NumPy int16 array), read_id (str),
        daq_offset (float), daq_scaling (float), start_time (int), sampling_rate (float). Optional keys: channel
        (int), mux (int), run_id (str), sequencing_kit (str), end_reason (str). Duplex calling needs channel, mux
        and run_id; adapter or primer trimming needs sequencing_kit. Other keys are ignored.
        :return: success (read_accepted), not_accepting_reads, queue_full or bad_read.
        """
        ...
    def get_completed_reads(self) -> list:
        """Get completed reads.

        Text from the server (metadata keys and values, sequence, qstring, alignment_sam_record) is
        decoded as UTF-8 with the "surrogateescape" error handler: a byte that is not valid UTF-8 becomes
        a lone surrogate (U+DC80 to U+DCFF), so no text makes a read unreadable, and
        text.encode("utf-8", "surrogateescape") gives back the server's bytes.
        Every read comes back once. A part of a read that cannot be converted (a metadata value, a
        dataset, or the SAM record rendered for a read with alignments or modified bases, for example
        for a read name that SAM cannot carry) is left out of its dict, and the read dict gets the key
        'conversion_error': a str naming each part left out and why ("alignment_sam_record: ...",
        "metadata 'key': ...", "dataset 'name': ...", separated by "; "). The key is absent when
        everything converted; the error is not raised. Should the interpreter itself fail while the
        lists are built (MemoryError), the groups not yet returned are kept and tried again by the next
        call, and a call with no group to return raises RuntimeError naming their read_tag and read_id.

        :return: A list of lists of read dicts: one inner list per read passed in, of length 1 unless the read
            was split. Reads shorter than 100 samples come back unsent, with empty 'sequence' and 'qstring' datasets.
        """
        ...
    def finish(self, timeout: int) -> Readferry.result:
        """Blocks until all reads are finished processing.

        :param timeout: Seconds to wait; zero means no timeout.
        :return: success, not_ready, failed or no_connection.
        """
        ...
    def disconnect(self) -> Readferry.result:
        """Puts the client into the 'disconnected' state, disconnecting from the server if required
        and clearing any error message. This is a reset: reads the client still holds are dropped.

        :return: success or no_connection.
        """
        ...
    def get_basecalling_config(self) -> tuple:
        """Get the basecalling config used by this client.

        :return: A tuple of the configuration dict and a result: success or no_connection.
        """
        ...
    def get_alignment_sam_header(self) -> tuple:
        """Get the SAM header for the alignment index file in use by this client.

        :return: A tuple of the header and a result: success or no_connection. The header is decoded as
            get_completed_reads decodes text: bytes that are not UTF-8 become lone surrogates
            (surrogateescape).
        """
        ...
    def __repr__(self) -> str:
        ...
    @staticmethod
    def get_barcode_kits(address: str, timeout: int) -> tuple:
        """Query method for retrieving barcode kits supported by the server.

        :param address: The server address.
        :param timeout: The reply timeout in milliseconds.
        :return: A tuple of a list of kit dicts (kit_name, first_index, last_index, is_both_ends) and a result:
            success, failed, bad_reply, bad_request, invalid_response or timed_out.
        """
        ...
    @staticmethod
    def get_server_stats(address: str, timeout: int) -> tuple:
        """Query method for retrieving the server statistics.

        :param address: The server address.
        :param timeout: The reply timeout in milliseconds.
        :return: A tuple of a statistics dict (lifetime_reads_in, lifetime_reads_out, period_reads_in,
            period_reads_out, client_statistics) and a result: success, failed, bad_reply, bad_request,
            invalid_response or timed_out.
        """
        ...
    @staticmethod
    def get_server_information(address: str, timeout: int) -> tuple:
        """Confirm that a server at the specified address exists, and get basic information
        about it.

        :param address: The server address.
        :param timeout: The reply timeout in milliseconds.
        :return: A tuple of the server information (JSON text) and a result: success, failed, bad_reply,
            bad_request, invalid_response or timed_out. For example:
            {"software_version":"7.9.8","protocol_version":"22.0.0","processing_mode":"gpu",
             "alignment_references":["ref.fasta"],"bed_files":["targets.bed"],
             "gpu_devices_in_use":["Board A"],"gpu_devices_not_in_use":[],"driver_version":"1.0"}
        """
        ...
    @staticmethod
    def get_server_internal_state(address: str, timeout: int) -> tuple:
        """For diagnostics/debugging use only.

        :return: A tuple of the server's internal state (JSON text) and a result.
        """
        ...
    @staticmethod
    def get_software_version() -> tuple:
        """Get the software version that the library was compiled from.

        :return: (major, minor, patch)
        """
        ...
    @staticmethod
    def get_protocol_version() -> tuple:
        """Get the protocol version that the server client is using.

        :return: (major, minor, patch)
        """
        ...


def test_config_details_to_dict() -> dict:
    """Helper function for use in testing the config_details_to_dict() function."""
    ...


def test_datasets_to_dict() -> dict:
    """Helper function for use in testing conversion of DatasetMap objects to Python dicts."""
    ...


def test_dict_to_readholder() -> dict:
    """Helper function for use in testing conversion of python dict to ReadHolder object."""
    ...


def test_hold_completed_reads(arg0: Readferry, arg1: List[Tuple[int, bytes, str]]) -> None:
    """Helper function for use in testing get_completed_reads(): the client holds one completed read per (read_tag, read_id, kind) entry as if an earlier call had not converted it. Kinds: 'convertible', 'alignments_without_sam_record', 'modified_bases_not_matching_sequence' and 'unmapped' (a read with modified bases and no alignments, named by its read_id)."""
    ...


def test_metadata_to_dict() -> dict:
    """Helper function for use in testing conversion of Metadata objects to a Python dicts"""
    ...


def test_readholder_to_dict() -> dict:
    """Helper function for use in testing conversion of a ReadHolder object to a python dict."""
    ...


def test_str_list_concat(arg0: list) -> tuple:
    """Helper function for use in testing the str_list_to_std_string() function."""
    ...


def test_text_to_dict(arg0: bytes) -> dict:
    """Helper function for use in testing the conversion of text that need not be UTF-8."""
    ...
