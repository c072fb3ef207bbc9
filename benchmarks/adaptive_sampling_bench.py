#!/usr/bin/env python3
"""Adaptive sampling figures: ferry-playback in real time against a ferry-server, alone and
beside a bulk low-priority client that keeps the server saturated.

    benchmarks/adaptive_sampling_bench.py --bin build/werror/bin [options]

Simulates reads of a random reference with targets covering about 1% of it (ferry-simulate,
log-normal lengths), then for each channel count and caller runs ferry-playback at --speed 1
(real time) against its own ferry-server and prints, per run: the share of decisions made
before the read's next chunk was due (keeping up means at least 99%), decision latency p50 and
p99, the enrichment, reads starting inside a target that were ejected, and the playback
process's CPU per chunk and as a share of a core. With --bulk a second client (ferrypy, low
priority; PYTHONPATH must name the build's python folder) basecalls the same reads over and
over meanwhile. Not a test: it takes minutes and its figures depend on the machine.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time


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


def bulk_client(address, reads_folder, stop):
    """Basecalls the simulated reads at low priority, again and again, until told to stop."""
    import numpy as np  # noqa: F401 (ferrypy needs it)
    import ferrypy
    R = ferrypy.Readferry
    client = R(address, "ferry_dna_fast")
    client.set_params({"priority": R.read_priority.low_priority})
    if client.connect() != R.result.success:
        raise RuntimeError("bulk client: " + client.get_error_message())
    reads = bulk_reads(reads_folder)
    tag = 0
    while not stop.is_set():
        for read in reads:
            tag += 1
            client.pass_read(dict(read, read_tag=tag), 100)
            client.get_completed_reads()
            if stop.is_set():
                break
    client.disconnect()


def bulk_reads(reads_folder):
    """Model reads for the bulk client, made by ferry-model-reads beside the programs."""
    import numpy as np
    tsv = os.path.join(reads_folder, "bulk.tsv")
    reads = []
    with open(tsv) as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            read_id, rate, offset, scaling, start, signal = line.rstrip("\n").split("\t")
            reads.append({"read_id": read_id, "sampling_rate": float(rate), "daq_offset": float(offset),
                          "daq_scaling": float(scaling), "start_time": int(start),
                          "raw_data": np.array([int(v) for v in signal.split(",")], dtype=np.int16)})
    return reads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="the folder of ferry-simulate, ferry-server, ferry-playback")
    parser.add_argument("--channels", default="64,128,256,512")
    parser.add_argument("--callers", default="null,model", help="null and/or model")
    parser.add_argument("--reads", type=int, default=0, help="reads per run (default: 3 per channel)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--bulk", action="store_true", help="also run each with a low-priority bulk client")
    parser.add_argument("--reference-size", type=int, default=2000000)
    parser.add_argument("--mean-length", type=int, default=6000)
    args = parser.parse_args()
    program = lambda name: os.path.join(args.bin, name)  # noqa: E731
    channel_counts = [int(c) for c in args.channels.split(",")]
    with tempfile.TemporaryDirectory(prefix="ferry-as-bench-") as folder:
        reference = os.path.join(folder, "reference.fasta")
        write_reference(reference, args.reference_size, 17)
        reads = os.path.join(folder, "reads")
        total = max(args.reads or 3 * max(channel_counts), 1)
        subprocess.run([program("ferry-simulate"), "--output", reads, "--reference", reference, "--targets",
                        "0.01:20000", "--reads", str(total), "--lengths",
                        "lognormal:%d:%d" % (args.mean_length, args.mean_length // 2), "--seed", "3"],
                       check=True, capture_output=True)
        inside = starts_in_target(read_truth(os.path.join(reads, "truth.fasta")), os.path.join(reads, "targets.bed"))
        if args.bulk:
            subprocess.run([program("ferry-model-reads"), "200", "9", os.path.join(reads, "bulk.tsv"),
                            os.path.join(folder, "bulk-truth.fasta")], check=True)
        print("caller\tchannels\tbulk\trun\treads\tdecided_in_time\tp50_ms\tp99_ms\tenrichment\t"
              "inside_ejected\tcpu_ms_per_chunk\tcpu_share_of_core")
        for caller in args.callers.split(","):
            for channels in channel_counts:
                for bulk in ([False, True] if args.bulk else [False]):
                    for run in range(args.runs):
                        flags = ["--workers", "2"] + (["--null-caller"] if caller == "null" else [])
                        server = Server(program("ferry-server"), folder, flags)
                        stop = threading.Event()
                        bulk_thread = None
                        try:
                            if bulk:
                                bulk_thread = threading.Thread(target=bulk_client, args=(server.address, reads, stop))
                                bulk_thread.start()
                                time.sleep(2)
                            output = os.path.join(folder, "out-%s-%d-%d-%d" % (caller, channels, bulk, run))
                            started = time.monotonic()
                            subprocess.run([program("ferry-playback"), reads, "--address", server.address,
                                            "--align-ref", reference, "--targets",
                                            os.path.join(reads, "targets.bed"), "--output", output, "--channels",
                                            str(channels), "--max-reads", str(args.reads or 3 * channels),
                                            "--quiet"], check=True, capture_output=True)
                            wall = time.monotonic() - started
                        finally:
                            stop.set()
                            if bulk_thread:
                                bulk_thread.join()
                            server.stop()
                        with open(os.path.join(output, "summary.json")) as f:
                            summary = json.load(f)
                        ejected_inside = 0
                        with open(os.path.join(output, "decisions.tsv")) as f:
                            next(f)
                            for line in f:
                                fields = line.split("\t")
                                ejected_inside += fields[0] in inside and fields[2].startswith("eject")
                        cpu = summary["process_cpu_seconds"]
                        print("%s\t%d\t%s\t%d\t%d\t%.4f\t%.1f\t%.1f\t%.2f\t%d\t%.3f\t%.3f" % (
                            caller, channels, "yes" if bulk else "no", run + 1, summary["reads"],
                            summary["decided_before_next_chunk"], summary["latency_ms_p50"],
                            summary["latency_ms_p99"], summary["enrichment"], ejected_inside,
                            1000 * cpu / max(summary["chunks_sent"], 1), cpu / wall))
                        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
