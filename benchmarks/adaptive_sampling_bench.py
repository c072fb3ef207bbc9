#!/usr/bin/env python3
"""Adaptive sampling figures: ferry-playback in real time against a ferry-server, alone and
beside a bulk low-priority client that keeps the server saturated.

    benchmarks/adaptive_sampling_bench.py --bin build/werror/bin [--quick] [--channels LIST]

Simulates reads of a random reference with targets covering about 1% of it (ferry-simulate,
log-normal lengths of mean 6 kb), then runs ferry-playback at --speed 1 (real time), each run
against a ferry-server of its own, and prints in one run:

  1. the most channels kept up with in real time (at least 99% of the decisions made before
     the read's next chunk was due), from a sweep of channel counts against the null caller
     and against the model caller with alignment;
  2. decision latency p50/p99 at 512 channels against the model caller, alone and beside a
     bulk client (ferrypy, low priority, in a process of its own) that keeps the server's
     low-priority queue full;
  3. the part of the latency the client adds, as the traffic benchmark measures it: against a
     server that holds every read exactly 20 ms (null caller, --delay-ms 20, a worker for every
     read in flight), the latency beyond those 20 ms, alone and beside the bulk client;
  4. the client's own CPU (its worker, connection-state and ZeroMQ threads, from the kernel's
     per-thread accounting in ferry-playback's summary.json; the playback's loop and its
     reader thread are counted apart) per chunk sent and as a share of one core, at 512
     channels;
  5. the enrichment of --mode enrich and how many reads that start inside a target (their
     first bases, on their strand) were ejected;
and each goal of the work as met or not met. Not a test: it takes minutes and its figures
depend on the machine; run it on a quiet one. --quick fits in about five minutes.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

DELAY_MS = 20
FIGURE_CHANNELS = 512


def write_reference(path, size, seed):
    generator = random.Random(seed)
    with open(path, "w") as fasta:
        for index, length in enumerate((size // 2, size - size // 2)):
            bases = "".join(generator.choice("ACGT") for _ in range(length))
            fasta.write(">contig_%d\n" % (index + 1))
            for i in range(0, length, 80):
                fasta.write(bases[i:i + 80] + "\n")


def read_truth(path):
    truth, name = {}, None
    with open(path) as lines:
        for line in lines:
            if line.startswith(">"):
                fields = line[1:].split()
                name = fields[0]
                contig, start, strand = next(f for f in fields if f.startswith("origin="))[7:].rsplit(":", 2)
                truth[name] = [contig, int(start), 0, strand]
            else:
                truth[name][2] = truth[name][1] + len(line.strip())
    return truth


def starts_in_target(truth, bed_path, first_bases=150):
    regions = []
    with open(bed_path) as bed:
        for line in bed:
            contig, start, end = line.split("\t")[:3]
            regions.append((contig, int(start), int(end)))
    inside = set()
    for read_id, (contig, start, end, strand) in truth.items():
        first = (start, start + first_bases) if strand == "+" else (end - first_bases, end)
        if any(c == contig and s <= first[0] and first[1] <= e for c, s, e in regions):
            inside.add(read_id)
    return inside


class Server:
    def __init__(self, program, folder, flags):
        self.address = "ipc://%s/bench-%d.sock" % (folder, time.monotonic_ns())
        self.process = subprocess.Popen([program, "--address", self.address, "--quiet", *flags],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        if "listening on" not in line:
            raise RuntimeError("ferry-server did not start: " + line)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def low_queue(query_program, address):
    """Reads waiting in the server's low-priority queue, from its internal state."""
    result = subprocess.run([query_program, address], capture_output=True, text=True, timeout=30)
    marker = '"priority":"low","queued":'
    where = result.stdout.find(marker)
    if where < 0:
        return -1
    digits = result.stdout[where + len(marker):].split(",")[0]
    return int(digits) if digits.isdigit() else -1


def bulk_client_main(address, reads_tsv):
    """The bulk client's process: basecalls the reads at low priority, again and again, keeping
    as many queued as the server takes, until it is terminated."""
    import signal
    import numpy as np
    import ferrypy
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    R = ferrypy.Readferry
    client = R(address, "ferry_dna_fast")
    client.set_params({"priority": R.read_priority.low_priority, "client_name": "bulk"})
    if client.connect() != R.result.success:
        print("bulk client: " + client.get_error_message(), file=sys.stderr)
        return 1
    reads = []
    with open(reads_tsv) as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            read_id, rate, offset, scaling, start, signal_text = line.rstrip("\n").split("\t")
            reads.append({"read_id": read_id, "sampling_rate": float(rate), "daq_offset": float(offset),
                          "daq_scaling": float(scaling), "start_time": int(start),
                          "raw_data": np.array([int(v) for v in signal_text.split(",")], dtype=np.int16)})
    print("ready", flush=True)
    tag = 0
    while not stop:
        for read in reads:
            tag += 1
            client.pass_read(dict(read, read_tag=tag), 100)
            client.get_completed_reads()
            if stop:
                break
    client.disconnect()
    return 0


class BulkClient:
    def __init__(self, address, reads_tsv, python_path):
        environment = dict(os.environ, PYTHONPATH=python_path + os.pathsep + os.environ.get("PYTHONPATH", ""))
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--bulk-client", address,
                                         reads_tsv], stdout=subprocess.PIPE, text=True, env=environment)
        if self.process.stdout.readline().strip() != "ready":
            self.process.kill()
            raise RuntimeError("the bulk client did not start (is ferrypy importable from %s?)" % python_path)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Bench:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.reference = os.path.join(folder, "reference.fasta")
        self.reads = os.path.join(folder, "reads")
        self.targets = os.path.join(self.reads, "targets.bed")
        self.bulk_tsv = os.path.join(folder, "bulk.tsv")
        self.python_path = args.python or os.path.join(os.path.dirname(os.path.abspath(args.bin)), "python")
        self.inside = set()
        self.runs = 0

    def program(self, name):
        return os.path.join(self.args.bin, name)

    def prepare(self, reads):
        write_reference(self.reference, self.args.reference_size, 17)
        subprocess.run([self.program("ferry-simulate"), "--output", self.reads, "--reference", self.reference,
                        "--targets", "0.01:20000", "--reads", str(reads), "--lengths",
                        "lognormal:%d:%d" % (self.args.mean_length, self.args.mean_length // 2), "--seed", "3"],
                       check=True, capture_output=True)
        self.inside = starts_in_target(read_truth(os.path.join(self.reads, "truth.fasta")), self.targets)
        # The bulk client's reads: cut from the same reference, 20 to 40 kb of signal each.
        subprocess.run([self.program("ferry-model-reads"), "200", "9", self.bulk_tsv,
                        os.path.join(self.folder, "bulk-truth.fasta"), self.reference], check=True,
                       capture_output=True)

    def playback(self, address, channels, reads, speed=1.0, name=None):
        self.runs += 1
        output = os.path.join(self.folder, name or "run-%d" % self.runs)
        subprocess.run([self.program("ferry-playback"), self.reads, "--address", address, "--align-ref",
                        self.reference, "--targets", self.targets, "--output", output, "--channels", str(channels),
                        "--max-reads", str(reads), "--speed", str(speed), "--quiet"],
                       check=True, capture_output=True, timeout=1800)
        with open(os.path.join(output, "summary.json")) as f:
            summary = json.load(f)
        ejected_inside = 0
        played_inside = 0
        with open(os.path.join(output, "decisions.tsv")) as f:
            next(f)
            for line in f:
                fields = line.split("\t")
                if fields[0] in self.inside:
                    played_inside += 1
                    ejected_inside += fields[2].startswith("eject")
        summary["inside_ejected"] = ejected_inside
        summary["inside_played"] = played_inside
        return summary

    def run(self, server_flags, channels, reads, bulk=False):
        """One real-time playback against a server of its own, after a short warm-up run that
        loads the reference and its index; with the bulk client beside it when asked."""
        server = Server(self.program("ferry-server"), self.folder, server_flags)
        bulk_client = None
        try:
            self.playback(server.address, 8, 16, speed=20, name="warm-up-%d" % self.runs)
            if bulk:
                bulk_client = BulkClient(server.address, self.bulk_tsv, self.python_path)
                time.sleep(2)  # its queue fills
            queued_before = low_queue(self.program("ferry-query"), server.address) if bulk else None
            summary = self.playback(server.address, channels, reads)
            queued_after = low_queue(self.program("ferry-query"), server.address) if bulk else None
        finally:
            if bulk_client:
                bulk_client.stop()
            server.stop()
        summary["low_queue"] = (queued_before, queued_after)
        client_cpu = summary["client_threads_cpu_seconds"]
        summary["client_cpu_ms_per_chunk"] = 1000 * client_cpu / max(summary["chunks_sent"], 1)
        summary["client_core_share"] = client_cpu / max(summary["wall_seconds"], 1e-9)
        return summary


def line(label, summary, extra=""):
    print("  %-44s %5.1f%% in time  p50 %8.2f ms  p99 %8.2f ms  client CPU %.3f ms/chunk, %.1f%% of a core%s" % (
        label, 100 * summary["decided_before_next_chunk"], summary["latency_ms_p50"], summary["latency_ms_p99"],
        summary["client_cpu_ms_per_chunk"], 100 * summary["client_core_share"], extra))
    sys.stdout.flush()


def verdict(met):
    return "met" if met else "NOT met"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--bulk-client":
        return bulk_client_main(sys.argv[2], sys.argv[3])
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of ferry-simulate, ferry-server, ferry-playback, "
                        "ferry-query and ferry-model-reads")
    parser.add_argument("--python", help="the folder of the ferrypy module (default: BIN/../python)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer channel counts and two reads per channel: about five minutes")
    parser.add_argument("--channels", help="channel counts of the sweep (default 128,256,512,768,1024,1536; "
                        "--quick 256,512,1024)")
    parser.add_argument("--reads-per-channel", type=int, help="reads per run per channel (default 3; --quick 2)")
    parser.add_argument("--reference-size", type=int, default=2000000)
    parser.add_argument("--mean-length", type=int, default=6000)
    args = parser.parse_args()
    sweep = [int(c) for c in (args.channels or ("256,512,1024" if args.quick else
                                                "128,256,512,768,1024,1536")).split(",")]
    if FIGURE_CHANNELS not in sweep:
        sweep.append(FIGURE_CHANNELS)
    sweep.sort()
    per_channel = args.reads_per_channel or (2 if args.quick else 3)
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="ferry-as-bench-") as folder:
        bench = Bench(args, folder)
        bench.prepare(per_channel * max(sweep))
        print("adaptive sampling bench: %d reads of a %d-base reference, targets on 1%%, log-normal lengths of "
              "mean %d; %d reads per channel; ferry-server with 2 workers; load average at start %.1f" % (
                  per_channel * max(sweep), args.reference_size, args.mean_length, per_channel,
                  os.getloadavg()[0]))
        model = []  # the model caller with alignment
        null = ["--null-caller"]
        held = ["--null-caller", "--delay-ms", str(DELAY_MS), "--workers", "256", "--queue-size", "5000"]

        most = {}
        at_figure = {}
        for caller, flags in (("null", null + ["--workers", "2"]), ("model", model + ["--workers", "2"])):
            print("%s caller: channels kept up with (>= 99%% of decisions before the next chunk is due)" % caller)
            most[caller] = 0
            for channels in sweep:
                summary = bench.run(flags, channels, per_channel * channels)
                kept_up = summary["decided_before_next_chunk"] >= 0.99
                line("%d channels" % channels, summary, "  kept up" if kept_up else "  behind")
                if kept_up:
                    most[caller] = max(most[caller], channels)
                if channels == FIGURE_CHANNELS:
                    at_figure[caller] = summary

        reads = per_channel * FIGURE_CHANNELS
        print("decision latency at %d channels, model caller with alignment:" % FIGURE_CHANNELS)
        alone = at_figure["model"]
        line("alone", alone)
        loaded = bench.run(model + ["--workers", "2"], FIGURE_CHANNELS, reads, bulk=True)
        line("beside the low-priority bulk client", loaded,
             "  (low queue %s then %s reads)" % loaded["low_queue"])

        print("the part the client adds, at %d channels: a server holding every read %d ms, latency beyond it:" % (
            FIGURE_CHANNELS, DELAY_MS))
        held_alone = bench.run(held, FIGURE_CHANNELS, reads)
        line("alone", held_alone, "  beyond: p50 %.2f ms, p99 %.2f ms" % (
            held_alone["latency_ms_p50"] - DELAY_MS, held_alone["latency_ms_p99"] - DELAY_MS))
        held_loaded = bench.run(held, FIGURE_CHANNELS, reads, bulk=True)
        line("beside the bulk client", held_loaded, "  beyond: p50 %.2f ms, p99 %.2f ms (low queue %s then %s)" % (
            held_loaded["latency_ms_p50"] - DELAY_MS, held_loaded["latency_ms_p99"] - DELAY_MS,
            *held_loaded["low_queue"]))

        print("enrichment, --mode enrich, %d channels, model caller: %.2fx; reads starting inside a target: %d "
              "played, %d ejected" % (FIGURE_CHANNELS, alone["enrichment"], alone["inside_played"],
                                      alone["inside_ejected"]))
        cpu = at_figure["model"]
        print("client CPU at %d channels (worker, connection-state and ZeroMQ threads): model caller %.3f ms per "
              "chunk, %.1f%% of a core; null caller %.3f ms per chunk, %.1f%% of a core; the playback's own loop "
              "and reader %.2f s beside the client's %.2f s (model caller)" % (
                  FIGURE_CHANNELS, cpu["client_cpu_ms_per_chunk"], 100 * cpu["client_core_share"],
                  at_figure["null"]["client_cpu_ms_per_chunk"], 100 * at_figure["null"]["client_core_share"],
                  cpu["playback_threads_cpu_seconds"], cpu["client_threads_cpu_seconds"]))

        print("goals:")
        print("  most channels kept up with: null caller %d, model caller %d (of %s); 512 against the model "
              "caller: %s" % (most["null"], most["model"], ",".join(map(str, sweep)),
                              verdict(most["model"] >= 512)))
        beyond = (held_alone["latency_ms_p99"] - DELAY_MS, held_loaded["latency_ms_p99"] - DELAY_MS)
        print("  client-added p99 %.2f ms alone, %.2f ms beside the bulk client (<= 2 ms both): %s" % (
            beyond[0], beyond[1], verdict(max(beyond) <= 2.0)))
        print("  decision p99 beside the bulk client %.2f ms, alone %.2f ms (<= 2x): %s" % (
            loaded["latency_ms_p99"], alone["latency_ms_p99"],
            verdict(loaded["latency_ms_p99"] <= 2 * alone["latency_ms_p99"])))
        print("  enrichment %.2fx (>= 5x): %s" % (alone["enrichment"], verdict(alone["enrichment"] >= 5)))
        print("  reads starting inside a target ejected: %d of %d (none): %s" % (
            alone["inside_ejected"], alone["inside_played"], verdict(alone["inside_ejected"] == 0)))
        print("  the bulk client kept the model caller's low-priority queue non-empty (before and after the "
              "run): %s" % verdict(min(loaded["low_queue"]) > 0))
        print("(%d s in all)" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
