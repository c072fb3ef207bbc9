"""ferrypy as a user installs it with pip: a copy of the source tree (as a fresh clone has it)
is installed into a new virtual environment, offline, with Debian's build tools, exactly as
docs/python.md says; the installed package is imported from the environment, basecalls model
reads against the reference server, and its type stubs are seen by a type checker.

FERRY_SERVER_PROGRAM and FERRY_MODEL_READS_PROGRAM name the reference server and the model-read
writer of the build; FERRY_SOURCE_DIR the tree to install from.
"""

import os
import shutil
import subprocess
import textwrap

import pytest

from conftest import MODEL_READS, SERVER, program

SOURCE = os.environ.get("FERRY_SOURCE_DIR", "")
READS = 5


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    program(SERVER, MODEL_READS)
    if not os.path.isfile(os.path.join(SOURCE, "pyproject.toml")):
        pytest.fail("FERRY_SOURCE_DIR does not name the source tree: %r" % SOURCE)
    top = tmp_path_factory.mktemp("pip")
    source = top / "src"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build", ".git", "node_modules", "__pycache__", "*.egg-info", ".cache"))
    environment = dict(os.environ)
    if shutil.which("ccache"):
        # Compiled objects are shared between runs that install from the same place.
        environment.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
        environment["CCACHE_BASEDIR"] = str(top)
    environment.setdefault("READFERRY_BUILD_JOBS", "2")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(top / "venv")], check=True)
    python = str(top / "venv" / "bin" / "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
                               capture_output=True, text=True, env=environment, cwd=str(top), timeout=3000)
    assert installed.returncode == 0, installed.stdout[-4000:] + installed.stderr[-4000:]
    return top, python


def run_in(venv_, *args, **kwargs):
    top, python = venv_
    # Away from the source tree, so that only the installed package can be imported.
    return subprocess.run([python, *args], capture_output=True, text=True, cwd=str(top), timeout=300, **kwargs)


def test_the_package_holds_the_module_its_library_and_its_stubs(venv):
    found = run_in(venv, "-c", "import ferrypy, ferrypy.ferrypy as m, os; print(ferrypy.__file__); print(m.__file__)")
    assert found.returncode == 0, found.stderr
    package_init, module = found.stdout.split()
    package = os.path.dirname(package_init)
    assert package.startswith(str(venv[0] / "venv")), package
    assert sorted(name for name in os.listdir(package) if name != "__pycache__") == sorted(
        ["__init__.py", "ferrypy.pyi", "py.typed", "libreadferry.so.0", os.path.basename(module)])
    # The module loads the library beside it, not one of the system's or the build's.
    libraries = subprocess.run(["ldd", module], capture_output=True, text=True).stdout
    assert "libreadferry.so.0 => %s/libreadferry.so.0" % package in libraries, libraries


def test_the_installed_package_basecalls_model_reads(venv, tmp_path):
    reads, truth = tmp_path / "reads.tsv", tmp_path / "truth.fasta"
    subprocess.run([MODEL_READS, str(READS), "7", str(reads), str(truth)], check=True)
    address = "ipc://%s/ferry.sock" % tmp_path
    server = subprocess.Popen([SERVER, "--address", address, "--quiet"], stdout=subprocess.PIPE, text=True)
    try:
        assert "listening on" in server.stdout.readline()
        script = textwrap.dedent("""
            import sys, time
            import numpy as np
            import ferrypy
            address, reads_file, truth_file = sys.argv[1:]
            truth = dict(zip(*[iter(line.strip().lstrip(">") for line in open(truth_file))] * 2))
            client = ferrypy.Readferry(address, "ferry_dna_fast")
            assert client.connect() == client.result.success, client.get_error_message()
            rows = [line.rstrip("\\n").split("\\t") for line in open(reads_file) if not line.startswith("#")]
            for tag, (read_id, rate, offset, scaling, start, signal) in enumerate(rows):
                read = {"read_tag": tag, "read_id": read_id, "sampling_rate": float(rate),
                        "daq_offset": float(offset), "daq_scaling": float(scaling), "start_time": int(start),
                        "raw_data": np.array(signal.split(","), dtype=np.int16)}
                assert client.pass_read(read, 1000) == client.pass_read_result.read_accepted
            groups, deadline = [], time.monotonic() + 120
            while len(groups) < len(rows) and time.monotonic() < deadline:
                groups += client.get_completed_reads()
                time.sleep(0.01)
            assert client.finish(0) == client.result.success
            called = {g[0]["metadata"]["read_id"]: g[0]["datasets"]["sequence"] for g in groups}
            print(len(groups), sum(called[name] == bases for name, bases in truth.items() if name in called))
        """)
        called = run_in(venv, "-c", script, address, str(reads), str(truth))
    finally:
        server.kill()
        server.wait()
    assert called.returncode == 0, called.stderr
    assert called.stdout.split() == [str(READS), str(READS)], "reads back, equal to their truth"


def test_a_type_checker_sees_the_stubs_and_catches_a_wrong_call(venv, tmp_path):
    checked = run_in(venv, "-c", "import mypy")
    if checked.returncode != 0:
        pytest.fail("mypy is not installed (scripts/install-deps installs python3-mypy)")
    script = tmp_path / "uses_ferrypy.py"
    script.write_text(textwrap.dedent("""
        import ferrypy
        client = ferrypy.Readferry("tcp://127.0.0.1:5555", "ferry_dna_fast", num_threads=2)
        result: ferrypy.Readferry.result = client.connect()
        kits, outcome = ferrypy.Readferry.get_barcode_kits("5555", 1000)
        client.pass_read({"read_tag": 1}, wait_duration_ms="soon")
        client.no_such_method()
    """))
    found = run_in(venv, "-m", "mypy", "--no-incremental", "--cache-dir", "/dev/null", str(script))
    errors = [line for line in found.stdout.splitlines() if ": error:" in line]
    # Exactly the two wrong calls, on their lines: the module's names and types are known.
    assert [line.split(":")[1] for line in errors] == ["6", "7"], found.stdout + found.stderr
    assert "wait_duration_ms" in errors[0] and "no_such_method" in errors[1], errors
