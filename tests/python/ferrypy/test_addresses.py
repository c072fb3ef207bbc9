"""ferrypy takes the endpoint ferry-server prints, and says why an address cannot be used."""

import subprocess

import pytest

import ferrypy
from conftest import SERVER, program

R = ferrypy.Readferry


@pytest.fixture
def printed():
    server = subprocess.Popen([program(SERVER), "--address", "tcp://127.0.0.1:*", "--quiet"],
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        assert line.startswith("ferry-server listening on tcp://127.0.0.1:"), line
        yield line.split()[-1]
    finally:
        server.kill()
        server.wait()


def test_the_endpoint_the_server_printed_connects_and_answers_queries(printed):
    client = R(printed, "ferry_dna_fast")
    assert client.connect() == R.result.success, client.get_error_message()
    assert client.disconnect() == R.result.success
    stats, result = R.get_server_stats(printed, 2000)
    assert result == R.result.success and stats["lifetime_reads_in"] == 0


@pytest.mark.parametrize("address, reason", [
    ("tcp://127.0.0.1", "cannot connect to tcp://127.0.0.1: invalid endpoint (no port)"),
    ("[::1]", "cannot connect to tcp://[::1]: invalid endpoint (no port after the address in brackets)"),
])
def test_an_address_that_can_never_connect_fails_with_its_reason(address, reason):
    client = R(address, "ferry_dna_fast")
    assert client.connect() == R.result.failed
    assert client.get_error_message() == "[failed] " + reason
