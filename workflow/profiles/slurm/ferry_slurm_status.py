#!/usr/bin/python3
"""The state of a SLURM job as Snakemake's --cluster-status wants it: one line, running,
success or failed. Asks scontrol, which knows every job the controller still holds (for
MinJobAge after it ends, 300 s by default), then sacct where an accounting database keeps
older ones; a cluster without one needs nothing more. A controller that does not answer leaves
the job running, to be asked again; a job neither knows is failed.

    ferry_slurm_status.py JOBID[;CLUSTER]      (what sbatch --parsable printed)
"""

import re
import subprocess
import sys

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "RESIZING",
           "STAGE_OUT", "SIGNALING", "REQUEUE_FED", "REQUEUE_HOLD", "SPECIAL_EXIT", "STOPPED",
           "RESV_DEL_HOLD", "POWER_UP_NODE"}


def state_from_scontrol(job):
    try:
        result = subprocess.run(["scontrol", "show", "job", job], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "scontrol: %s" % e
    found = re.search(r"\bJobState=(\w+)", result.stdout)
    if result.returncode == 0 and found:
        return found.group(1), None
    return None, "scontrol: " + (result.stderr.strip() or "no JobState for job %s" % job)


def state_from_sacct(job):
    try:
        result = subprocess.run(["sacct", "-n", "-X", "-P", "-o", "State", "-j", job], capture_output=True,
                                text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "sacct: %s" % e
    lines = result.stdout.split()
    if result.returncode == 0 and lines:
        # "CANCELLED by 0" names who cancelled.
        return lines[0].split()[0], None
    return None, "sacct: " + (result.stderr.strip() or "no record of job %s" % job)


def main():
    if len(sys.argv) != 2:
        print("usage: ferry_slurm_status.py JOBID", file=sys.stderr)
        return 2
    job = sys.argv[1].split(";")[0]
    state, scontrol_error = state_from_scontrol(job)
    sacct_error = None
    if state is None:
        state, sacct_error = state_from_sacct(job)
    if state is None and "Invalid job id" not in scontrol_error:
        # The controller did not answer (restarting, busy): asked again at the next poll.
        print("status: cannot tell the state of job %s yet (%s; %s)" % (job, scontrol_error, sacct_error),
              file=sys.stderr)
        print("running")
    elif state is None:
        # Neither knows the job: it ended long ago or never was; Snakemake then checks no output
        # of it, so call it failed and say why.
        print("status: job %s is unknown (%s; %s)" % (job, scontrol_error, sacct_error), file=sys.stderr)
        print("failed")
    elif state in RUNNING:
        print("running")
    elif state == "COMPLETED":
        print("success")
    else:
        print("status: job %s ended %s" % (job, state), file=sys.stderr)
        print("failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
