"""Interpreter-lock release and concurrent callers. Each case runs in a child interpreter with
a timeout, so that a deadlock fails the test instead of hanging the suite."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import R

# A second thread ticks while the main thread makes one call that waits on the server; a
# thread shut out by the interpreter lock would not tick at all meanwhile.
WAIT_WHILE_COUNTING = textwrap.dedent("""
    import sys, threading, time
    import ferrypy
    R = ferrypy.Readferry
    address, action, query_timeout = sys.argv[1], sys.argv[2], int(sys.argv[3])
    client = R(address, "ferry_dna_fast")
    assert client.set_params({"query_timeout": query_timeout}) == R.result.success
    if action != "connect":
        assert client.connect() == R.result.success
    ticks = []
    stop = False
    def tick():
        while not stop:
            ticks.append(time.monotonic())
            time.sleep(0.01)
    thread = threading.Thread(target=tick)
    thread.start()
    start = time.monotonic()
    if action == "connect":
        done = client.connect() == R.result.success
    elif action == "disconnect":
        done = client.disconnect() == R.result.success
    else:
        del client  # the only reference: the object (and its connected engine) goes here
        done = True
    end = time.monotonic()
    stop = True
    thread.join()
    if action == "connect":
        client.disconnect()
    # Ticks well inside the wait: the other thread ran while the call was blocked.
    inside = [t for t in ticks if start + 0.3 < t < end - 0.3]
    print(done, end - start >= 1.0, len(inside))
""")


MANY_CALLERS = textwrap.dedent("""
    import sys, threading
    import numpy as np
    import ferrypy
    R = ferrypy.Readferry
    client = R(sys.argv[1], "ferry_dna_fast", 2)
    assert client.set_params({"max_reads_queued": 3}) == R.result.success
    assert client.connect() == R.result.success
    signal = np.array(sys.argv[2].split(","), dtype=np.int16)
    results, groups = [], []
    def passer(first):
        for tag in range(first, first + 10):
            read = {"read_tag": tag, "raw_data": signal, "read_id": "r%d" % tag, "daq_offset": 10.0,
                    "daq_scaling": 0.175, "sampling_rate": 5000.0, "start_time": 0}
            results.append(client.pass_read(read, 10000))
    def collector():
        while len(groups) < 40:
            groups.extend(client.get_completed_reads())
    threads = [threading.Thread(target=passer, args=(10 * i,)) for i in range(4)]
    threads.append(threading.Thread(target=collector))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(client.finish(0) == R.result.success, results.count(R.pass_read_result.read_accepted),
          sorted(group[0]["read_tag"] for group in groups) == list(range(40)))
""")


def run_child(script, *args, timeout=60):
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                            timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


@pytest.mark.parametrize("action, fault, query_timeout", [
    # Every CONNECT is answered a second and a half late.
    ("connect", "CONNECT:delay=1500", 2000),
    # DISCONNECT is never answered: the engine waits out its query timeout, more than once.
    ("disconnect", "DISCONNECT:silent", 500),
    # The same wait when a connected object is destroyed (del of the last reference).
    ("del", "DISCONNECT:silent", 500),
])
def test_waiting_calls_release_the_lock(start_server, action, fault, query_timeout):
    server = start_server("--fault", fault)
    done, waited, ticks = run_child(WAIT_WHILE_COUNTING, server.address, action, str(query_timeout))
    assert (done, waited) == ("True", "True")
    # About 90 ticks of 10 ms fit in a 1.5 s window; a busy machine may run fewer.
    assert int(ticks) >= 10


def test_threads_pass_and_collect_reads_concurrently(server, reads_and_truth):
    reads, _ = reads_and_truth
    signal = ",".join(str(v) for v in reads[0]["raw_data"])
    finished, accepted, all_back = run_child(MANY_CALLERS, server.address, signal, timeout=120)
    assert (finished, accepted, all_back) == ("True", "40", "True")
