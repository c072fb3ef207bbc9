#!/usr/bin/env python3
"""Adaptive sampling with ferrypy: decide for each read, from its first fraction of a second of
signal, whether to keep sequencing it or to eject it.

    adaptive_sampling.py ADDRESS READS_TSV REFERENCE_FASTA TARGETS_BED [options]

READS_TSV holds raw reads, one a line (the format examples/basecall_reads.cpp reads:
read_id, sampling_rate, daq_offset, daq_scaling, start_time, then the samples separated by
commas). The reads are taken as if all of them were in pores at once: every --chunk-seconds a
chunk holding each undecided read's signal so far is passed as a read of its own (a fresh tag,
the read's own id) through a high-priority client, the server calls and aligns it, and the
alignment of the completed chunk decides:

    enrich (default)  aligned over a target: keep; aligned elsewhere: eject
    deplete           the reverse
    not aligned       try the next chunk; after --max-chunks, eject (enrich) or keep (deplete)

Prints one line per read (read id, decision, chunks used, samples of the deciding chunk,
decision latency in ms) and a summary; --json writes the decisions as JSON.
"""

import argparse
import json
import sys
import time

import numpy as np

import ferrypy

R = ferrypy.Readferry


def read_tsv(path):
    reads = []
    with open(path) as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            read_id, rate, offset, scaling, start, signal = line.rstrip("\n").split("\t")
            reads.append({"read_id": read_id, "sampling_rate": float(rate), "daq_offset": float(offset),
                          "daq_scaling": float(scaling), "start_time": int(start),
                          "raw_data": np.array([int(v) for v in signal.split(",")], dtype=np.int16)})
    return reads


def primary_alignment(called):
    """(aligned, over a target) of a called chunk's primary alignment."""
    rows = called["datasets"].get("align_results")
    if rows is None:
        return False, False
    for row in rows:
        if row["secondary_alignment"] or row["supplementary_alignment"]:
            continue
        genome = row["genome"].decode() if isinstance(row["genome"], bytes) else str(row["genome"])
        if genome in ("", "*"):
            return False, False
        return True, int(row["bed_hits"]) > 0
    return False, False


def decide(aligned, on_target, chunk_number, max_chunks, enrich):
    if aligned:
        return "keep" if on_target == enrich else "eject"
    if chunk_number >= max_chunks:
        return "eject_unmapped" if enrich else "keep_unmapped"
    return None  # wait for more signal


def run(address, reads, reference, targets, chunk_seconds=0.4, max_chunks=3, enrich=True, timeout=60):
    """{read_id: decision record} for every read."""
    client = R(address, "ferry_dna_fast")
    result = client.set_params({"priority": R.read_priority.high_priority, "align_ref": reference,
                                "bed_file": targets, "client_name": "adaptive-sampling-example"})
    if result != R.result.success or client.connect() != R.result.success:
        raise RuntimeError("cannot connect to %s: %s" % (address, client.get_error_message()))
    decisions = {}
    next_tag = 1
    try:
        for chunk_number in range(1, max_chunks + 1):
            in_flight = {}
            for read in reads:
                if read["read_id"] in decisions:
                    continue
                samples = min(len(read["raw_data"]), int(chunk_number * chunk_seconds * read["sampling_rate"]))
                chunk = dict(read, read_tag=next_tag, raw_data=read["raw_data"][:samples])
                in_flight[next_tag] = (read, samples, time.monotonic())
                next_tag += 1
                if client.pass_read(chunk, 5000) != R.pass_read_result.read_accepted:
                    raise RuntimeError("the client refused a chunk: " + client.get_error_message())
            deadline = time.monotonic() + timeout
            while in_flight and time.monotonic() < deadline:
                groups = client.get_completed_reads()
                if not groups:
                    time.sleep(0.002)
                for group in groups:
                    for called in group:
                        if called["sub_tag"] != 0 or called["read_tag"] not in in_flight:
                            continue
                        read, samples, sent = in_flight.pop(called["read_tag"])
                        aligned, on_target = primary_alignment(called)
                        decision = decide(aligned, on_target, chunk_number, max_chunks, enrich)
                        if decision is not None:
                            decisions[read["read_id"]] = {
                                "decision": decision, "chunks": chunk_number, "samples": samples,
                                "bases": len(called["datasets"].get("sequence", "")), "on_target": on_target,
                                "latency_ms": (time.monotonic() - sent) * 1000.0}
            if in_flight:
                raise RuntimeError("%d chunks did not come back within %d s" % (len(in_flight), timeout))
    finally:
        client.finish(10)
    return decisions


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("address")
    parser.add_argument("reads_tsv")
    parser.add_argument("reference")
    parser.add_argument("targets")
    parser.add_argument("--chunk-seconds", type=float, default=0.4)
    parser.add_argument("--max-chunks", type=int, default=3)
    parser.add_argument("--mode", choices=("enrich", "deplete"), default="enrich")
    parser.add_argument("--json", help="write the decisions here as JSON")
    args = parser.parse_args(argv)
    reads = read_tsv(args.reads_tsv)
    decisions = run(args.address, reads, args.reference, args.targets, args.chunk_seconds, args.max_chunks,
                    args.mode == "enrich")
    for read in reads:
        d = decisions[read["read_id"]]
        print("%s\t%s\t%d\t%d\t%.1f" % (read["read_id"], d["decision"], d["chunks"], d["samples"], d["latency_ms"]))
    latencies = sorted(d["latency_ms"] for d in decisions.values())
    kept = sum(d["decision"].startswith("keep") for d in decisions.values())
    print("%d reads: %d kept, %d ejected; decision latency median %.1f ms" %
          (len(reads), kept, len(reads) - kept, latencies[len(latencies) // 2] if latencies else 0.0),
          file=sys.stderr)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(decisions, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
