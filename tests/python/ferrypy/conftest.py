"""Shared set-up of the ferrypy tests.

The module is imported once here, so that a broken build gives one clear error instead of
one failure per test. FERRY_SERVER_PROGRAM and FERRY_MODEL_READS_PROGRAM name the reference
server and the model-read writer of the build under test (ctest sets them).
"""

import importlib.util
import os
import subprocess
import time

import numpy as np
import pytest

try:
    import ferrypy
except ImportError as error:  # pragma: no cover - the message is the point
    raise pytest.UsageError("cannot import ferrypy (is PYTHONPATH the build's python folder?): %s" % error)

# The helpers of every suite (tests/python/conftest.py), loaded under a name of their own: this
# file takes the name "conftest" for the tests beside it.
_spec = importlib.util.spec_from_file_location(
    "ferry_suites_conftest", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conftest.py"))
_suites = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_suites)
MODEL_READS, SERVER, program = _suites.MODEL_READS, _suites.SERVER, _suites.program

R = ferrypy.Readferry


class Server:
    """A reference server child process on a private ipc endpoint."""

    def __init__(self, folder, flags):
        self.address = "ipc://%s/ferry.sock" % folder
        self.log_path = os.path.join(folder, "server.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            [program(SERVER), "--address", self.address, *flags],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60  # a loaded machine may start it slowly
        while "listening on" not in self.output():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.fail("ferry-server did not start: %s" % self.output())
            time.sleep(0.05)

    def output(self):
        with open(self.log_path) as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


@pytest.fixture
def start_server(tmp_path_factory):
    """start_server(*flags) -> Server; every server started is stopped after the test, pass or fail."""
    servers = []

    def start(*flags):
        server = Server(tmp_path_factory.mktemp("server"), list(flags))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()


def model_reads(folder, count, seed):
    """(read dicts, {read_id: bases}) made by the project's signal model through ferry-model-reads."""
    reads_file = os.path.join(folder, "reads.tsv")
    truth_file = os.path.join(folder, "truth.fasta")
    subprocess.run([program(MODEL_READS), str(count), str(seed), reads_file, truth_file],
                   check=True, timeout=60)
    reads = []
    with open(reads_file) as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            read_id, sampling_rate, daq_offset, daq_scaling, start_time, signal = line.rstrip("\n").split("\t")
            reads.append({
                "read_tag": len(reads),
                "read_id": read_id,
                "sampling_rate": float(sampling_rate),
                "daq_offset": float(daq_offset),
                "daq_scaling": float(daq_scaling),
                "start_time": int(start_time),
                "raw_data": np.array([int(v) for v in signal.split(",")], dtype=np.int16),
            })
    truth = {}
    with open(truth_file) as lines:
        name = None
        for line in lines:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:]
            elif name:
                truth[name] = line
    assert len(reads) == count and len(truth) == count
    return reads, truth


@pytest.fixture(scope="session")
def reads_and_truth(tmp_path_factory):
    return model_reads(str(tmp_path_factory.mktemp("reads")), 12, 7)


def valid_read(**changes):
    """A small read dict with the seven required keys, changed or reduced as asked (None removes a key)."""
    read = {
        "read_tag": 1,
        "raw_data": np.arange(200, dtype=np.int16),
        "read_id": "read-1",
        "daq_offset": 10.0,
        "daq_scaling": 0.175,
        "sampling_rate": 5000.0,
        "start_time": 0,
    }
    for key, value in changes.items():
        if value is None:
            read.pop(key)
        else:
            read[key] = value
    return read


def collect(client, expected_groups, timeout=60):
    """Completed read groups until `expected_groups` have come back (or the time is up)."""
    groups = []
    deadline = time.monotonic() + timeout
    while len(groups) < expected_groups and time.monotonic() < deadline:
        groups.extend(client.get_completed_reads())
        time.sleep(0.02)
    return groups
