"""workflow/Snakefile through its SLURM profile on a real single-node SLURM cluster that this
test starts and stops itself: Debian's munged, slurmctld and slurmd, run as root from a private
configuration in a temporary folder (SLURM_CONF, a munge key of its own, free ports), without an
accounting database, and with no USER in the environment.

It checks that every job of the workflow went through sbatch (the controller holds one job per
job Snakemake ran, each COMPLETED with the threads and memory the workflow config gives), that
every read of the POD5, BLOW5 and FAST5 inputs comes back once, equal to its truth, and that
the merged BAMs are sorted and indexed.

Starting the daemons needs root. As root, or in CI (CI set), a daemon that does not start is a
failure with its log; elsewhere, without root, the test is skipped saying so. The programs are
named by FERRY_SIMULATE_PROGRAM, FERRY_BASECALL_PROGRAM and FERRY_SERVER_PROGRAM.
"""

import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import BASECALL, REFERENCE, SERVER, SIMULATE, SNAKEFILE, check_merged_bams, program
from conftest import run as run_long
from conftest import simulate_formats

PROFILE = os.path.join(os.path.dirname(SNAKEFILE), "profiles", "slurm")
DAEMONS = {"munged": "/usr/sbin/munged", "slurmctld": "/usr/sbin/slurmctld", "slurmd": "/usr/sbin/slurmd"}
# The node: as small as the workflow's default resources must fit.
NODE_CPUS = 2
NODE_MEMORY_MB = 4000
# Time for the daemons to come up and a job to run on a loaded machine.
START_TIMEOUT_S = 90


def run(args, timeout=120, **kwargs):
    return run_long(args, timeout=timeout, **kwargs)


def cannot_run(reason):
    """Root, or CI, must run the test: there anything missing is a failure. Elsewhere a user
    without root cannot start the daemons, and the test says so."""
    if os.geteuid() == 0 or os.environ.get("CI"):
        pytest.fail(reason)
    pytest.skip(reason)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return s.getsockname()[1]


class Cluster:
    """munged, slurmctld and slurmd of a private configuration under `folder`, children of this
    process, stopped by stop() however far start() got."""

    def __init__(self, folder):
        self.folder = folder
        self.node = socket.gethostname().split(".")[0]
        self.daemons = []  # (name, Popen, log path)
        self.env = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))
        self.env.pop("USER", None)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def logs(self):
        text = []
        for name, _, log in self.daemons:
            with open(log, errors="replace") as f:
                text.append("--- %s (%s)\n%s" % (name, log, f.read()[-6000:]))
        return "\n".join(text)

    def spawn(self, name, args):
        log = self.path("log", name + ".log")
        with open(log, "w") as out:
            process = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=self.env)
        self.daemons.append((name, process, log))
        return process

    def wait_for(self, what, ready):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            for name, process, _ in self.daemons:
                if process.poll() is not None:
                    pytest.fail("%s exited with %s while waiting for %s\n%s" % (name, process.returncode, what,
                                                                             self.logs()))
            if ready():
                return
            time.sleep(0.2)
        pytest.fail("%s not within %d s\n%s" % (what, START_TIMEOUT_S, self.logs()))

    def start(self):
        for folder in ("log", "state", "spool", "run", "key"):
            os.makedirs(self.path(folder))
        # munged wants its key private and its socket's folder open to everyone.
        os.chmod(self.path("key"), 0o700)
        os.chmod(self.path("run"), 0o755)
        with open(self.path("key", "munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(self.path("key", "munge.key"), 0o600)
        socket_path = self.path("run", "munge.sock")
        self.spawn("munged", [DAEMONS["munged"], "--foreground", "--key-file=" + self.path("key", "munge.key"),
                              "--socket=" + socket_path, "--pid-file=" + self.path("run", "munged.pid"),
                              "--seed-file=" + self.path("key", "munged.seed"),
                              "--log-file=" + self.path("log", "munged.file.log")])
        self.wait_for("munged's socket", lambda: os.path.exists(socket_path))

        controller_port, node_port = free_port(), free_port()
        with open(self.path("slurm.conf"), "w") as f:
            f.write("\n".join([
                "ClusterName=ferrytest",
                "SlurmctldHost=%s(127.0.0.1)" % self.node,
                "SlurmctldPort=%d" % controller_port,
                "SlurmdPort=%d" % node_port,
                "SlurmUser=root",
                "SlurmdUser=root",
                "AuthType=auth/munge",
                "CredType=cred/munge",
                "AuthInfo=socket=" + socket_path,
                "StateSaveLocation=" + self.path("state"),
                "SlurmdSpoolDir=" + self.path("spool"),
                "SlurmctldPidFile=" + self.path("run", "slurmctld.pid"),
                "SlurmdPidFile=" + self.path("run", "slurmd.pid"),
                # No cgroups, no accounting: what a container or a small site has.
                "ProctrackType=proctrack/linuxproc",
                "TaskPlugin=task/none",
                "JobAcctGatherType=jobacct_gather/none",
                "AccountingStorageType=accounting_storage/none",
                "JobCompType=jobcomp/none",
                "MpiDefault=none",
                # Cores and memory are what jobs are given: a job asking more than the node has
                # is refused, as on a real cluster.
                "SelectType=select/cons_tres",
                "SelectTypeParameters=CR_Core_Memory",
                "ReturnToService=2",
                # Ended jobs stay in the controller's memory, where scontrol shows them, for the
                # whole test (the workflow's status command reads them there too).
                "MinJobAge=3600",
                "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
                % (self.node, NODE_CPUS, NODE_MEMORY_MB),
                "PartitionName=ferry Nodes=%s Default=YES MaxTime=INFINITE State=UP" % self.node,
                "",
            ]))
        self.spawn("slurmctld", [DAEMONS["slurmctld"], "-D", "-i"])
        self.wait_for("slurmctld to answer", lambda: run(["scontrol", "ping"], env=self.env).stdout.find("UP") >= 0)
        self.spawn("slurmd", [DAEMONS["slurmd"], "-D", "-N", self.node])
        self.wait_for("the node to be idle",
                      lambda: run(["sinfo", "-h", "-n", self.node, "-o", "%t"], env=self.env).stdout.strip() == "idle")

    def stop(self):
        # Jobs first, so that no job step outlives its node; then the daemons, the last started first.
        if any(name == "slurmctld" and process.poll() is None for name, process, _ in self.daemons):
            run(["scancel", "--full", "--partition=ferry"], env=self.env, timeout=30)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and run(["squeue", "-h"], env=self.env, timeout=30).stdout.strip():
                time.sleep(0.5)
        for name, process, _ in reversed(self.daemons):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


@pytest.fixture
def cluster():
    if os.geteuid() != 0 and not os.environ.get("CI"):
        pytest.skip("starting munged, slurmctld and slurmd needs root (CI runs as root)")
    missing = [path for path in DAEMONS.values() if not os.access(path, os.X_OK)]
    missing += [tool for tool in ("sbatch", "squeue", "scontrol", "sinfo", "scancel", "munge") if not shutil.which(tool)]
    if missing:
        cannot_run("SLURM or munge is not installed (scripts/install-deps installs them): missing %s"
                   % ", ".join(missing))
    if os.geteuid() != 0:
        cannot_run("starting munged, slurmctld and slurmd needs root, and CI runs as root")
    # Everyone may enter it: munged checks the folders above its socket.
    folder = tempfile.mkdtemp(prefix="ferry-slurm-")
    os.chmod(folder, 0o755)
    started = Cluster(folder)

    # A test stopped from outside (ctest's timeout) still stops the daemons on its way out.
    def terminated(number, frame):
        pytest.fail("terminated by signal %d" % number)

    earlier = signal.signal(signal.SIGTERM, terminated)
    try:
        started.start()
        yield started
    finally:
        started.stop()
        signal.signal(signal.SIGTERM, earlier)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def server(tmp_path):
    program(SIMULATE, BASECALL, SERVER)
    port = free_port()
    log = tmp_path / "server.log"
    with open(log, "w") as out:
        process = subprocess.Popen([SERVER, "--port", str(port)], stdout=out, stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if "listening on" in log.read_text() or process.poll() is not None:
                break
            time.sleep(0.1)
        assert process.poll() is None, log.read_text()
        # As a user writes it: host and port.
        yield "127.0.0.1:%d" % port
    finally:
        process.kill()
        process.wait()


# Why a pending job waits, where the wait can never end: it asks for more than the partition
# or node gives (the workflow's resources do not fit the cluster).
NEVER = {"PartitionConfig", "PartitionNodeLimit", "PartitionTimeLimit", "BadConstraints", "ReqNodeNotAvail"}


def run_watching_the_queue(args, cluster, log_path, timeout_s=900):
    """Runs snakemake while squeue is watched: a job that waits for ever fails the test at once
    with its reason, rather than when the time runs out."""
    with open(log_path, "w") as log:
        process = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=cluster.env)
    deadline = time.monotonic() + timeout_s
    stuck = []
    try:
        while process.poll() is None and time.monotonic() < deadline:
            queue = run(["squeue", "-h", "-t", "PENDING", "-o", "%i %j %r"], env=cluster.env)
            stuck = [line for line in queue.stdout.splitlines() if line.split()[-1] in NEVER]
            if stuck:
                break
            time.sleep(1)
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
    output = log_path.read_text()
    assert not stuck, "jobs that can never start (job, name, reason):\n%s\n%s" % ("\n".join(stuck), output)
    assert time.monotonic() < deadline, "snakemake did not end within %d s\n%s" % (timeout_s, output)
    return process.returncode, output


def test_the_workflow_runs_through_the_slurm_profile_every_job_a_slurm_job_every_read_once(cluster, server,
                                                                                            tmp_path):
    truth = simulate_formats(tmp_path, (31, 32, 33), 6, {"pod5": 3, "blow5": 3, "fast5": 3})
    shards = 2
    # The workflow's default resources: they must fit the small node.
    config = {"inputs": [str(tmp_path / kind) for kind in ("pod5", "blow5", "fast5")], "output": "merged",
              "shards": shards, "servers": [server], "ferry_basecall": BASECALL,
              "basecall_options": "--align-ref %s --min-qscore 0" % REFERENCE}
    (tmp_path / "config.yaml").write_text(json.dumps(config))
    work = tmp_path / "work"
    started = time.monotonic()
    returncode, output = run_watching_the_queue(
        ["snakemake", "-s", SNAKEFILE, "--configfile", str(tmp_path / "config.yaml"), "--profile", PROFILE,
         "--directory", str(work)], cluster, tmp_path / "snakemake.log")
    took = time.monotonic() - started
    assert returncode == 0, output + "\n" + cluster.logs()
    print("the workflow took %.1f s through SLURM" % took)

    # Every job Snakemake ran was submitted, and the controller ran exactly those.
    submitted = dict(re.findall(r"Submitted job (\d+) with external jobid '(\d+)'", output))
    expected_rules = {"basecall": shards, "sort_shard": 2 * shards, "merge_bam": 2, "merge_summaries": 1, "report": 1}
    assert len(submitted) == sum(expected_rules.values()), output
    listed = run(["squeue", "-h", "-t", "all", "-o", "%i"], env=cluster.env)
    assert listed.returncode == 0, listed.stderr
    assert sorted(listed.stdout.split()) == sorted(submitted.values())
    threads = {"basecall": 2}
    memory = {"basecall": 2000, "sort_shard": 1500, "merge_bam": 1500}
    rules = collections.Counter()
    for job in submitted.values():
        shown = run(["scontrol", "show", "job", job], env=cluster.env)
        assert shown.returncode == 0, shown.stderr
        fields = dict(re.findall(r"(\w+)=(\S*)", shown.stdout))
        rule = fields["JobName"].removeprefix("ferry-")
        rules[rule] += 1
        assert fields["JobState"] == "COMPLETED" and fields["ExitCode"] == "0:0", shown.stdout
        assert fields["NumCPUs"] == str(threads.get(rule, 1)), shown.stdout
        assert fields["MinMemoryNode"] == "%dM" % memory.get(rule, 1000), shown.stdout
        assert fields["BatchHost"] == cluster.node
    assert rules == expected_rules
    # Nothing waits or runs any more.
    assert run(["squeue", "-h"], env=cluster.env).stdout.strip() == ""

    # The profile's status command on jobs that did not complete: held (pending), failed, cancelled.
    def status(job):
        said = run([os.path.join(PROFILE, "ferry_slurm_status.py"), job], env=cluster.env)
        assert said.returncode == 0, said.stderr
        return said.stdout.strip()

    def submit(*args):
        submitted = run(["sbatch", "--parsable", "--mem=100", "--time=1", "--output=/dev/null", *args],
                        env=cluster.env)
        assert submitted.returncode == 0, submitted.stderr
        return submitted.stdout.strip()

    held, failing = submit("--hold", "--wrap=true"), submit("--wrap=exit 3")
    assert status(held) == "running"
    for _ in range(600):
        if status(failing) != "running":
            break
        time.sleep(0.1)
    assert status(failing) == "failed"
    assert run(["scancel", held], env=cluster.env).returncode == 0
    assert status(held) == "failed"
    assert status(next(iter(submitted.values())) + ";ferrytest") == "success"
    assert status("999999") == "failed"

    out = work / "merged"
    check_merged_bams(out, truth)
    assert (out / "report.html").exists()
