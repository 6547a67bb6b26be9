#!/usr/bin/python3
"""What yorlix-apm-agent costs to start and to deploy, measured side by side
with the floors it cannot go below, in one run (make bench).

Each round runs, in this order: `--version`; a C++ hello world built the same
way; a whole deployment against an instant stand-in kubectl; that stand-in
alone, replaying the same calls the deployment made; and the real kubectl's
`version --client`. The rounds repeat BENCH_RUNS times after one warm-up round
that is not counted, so a change in the machine's load falls on every figure
alike. Each figure is shown as median, min and max.

A benchmark informs: this exits 0 whether or not the goals are met, and
non-zero only when it could not measure at all.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

DEFAULT_RUNS = 20
REAL_KUBECTL = "/usr/bin/kubectl"
DEPLOY_ARGS = ["--gateway", "127.0.0.1:4318",
               "--ou", "6f1c0d2e-5b7a-4c1e-9a3f-2d8e4b6c0a11",
               "--token", "bench-token"]

# The goals the figures are held against.
VERSION_OVER_HELLO_MAX = 2.0
OWN_CPU_OVER_KUBECTL_MAX = 0.1
VERSION_RSS_MAX_MIB = 4.0


@dataclass
class Sample:
    status: int
    cpu_ms: float  # user + sys, the command's and its reaped children's
    rss_mib: float  # the largest of the command and its reaped children
    wall_ms: float


class Bench:
    def __init__(self, args, scratch):
        self.measure_bin = args.measure
        self.scratch = scratch
        self.result = os.path.join(scratch, "result")
        home = os.path.join(scratch, "home")
        tmp = os.path.join(scratch, "tmp")
        os.mkdir(home)
        os.mkdir(tmp)
        # Only what a deployment needs: no kubeconfig in HOME, no token or
        # proxy settings from the caller's environment.
        self.env = {
            "PATH": os.path.dirname(args.kubectl) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "TMPDIR": tmp,
        }

    def run(self, name, command, env=None, must_succeed=True):
        """Runs command (an argument list, or ["-f", script]) under
        bench-measure and returns its Sample. Its output goes to a log in the
        scratch folder, shown when it fails."""
        log_path = os.path.join(self.scratch, name + ".log")
        with open(log_path, "wb") as log:
            done = subprocess.run([self.measure_bin, self.result, *command], env=env or self.env,
                                  stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            fail(f"bench-measure could not run {name}", log_path)
        with open(self.result) as f:
            status, user_us, sys_us, rss_kib, wall_ns = (int(x) for x in f.read().split())
        if must_succeed and status != 0:
            fail(f"{name} exited with status {status}", log_path)
        return Sample(status, (user_us + sys_us) / 1000, rss_kib / 1024, wall_ns / 1e6)


def fail(message, log_path=None):
    print(f"bench: {message}", file=sys.stderr)
    if log_path is not None:
        with open(log_path, errors="replace") as f:
            print(f.read()[-4000:], file=sys.stderr)
    sys.exit(1)


def record_deployment_calls(bench, args):
    """Runs one deployment with the stand-in logging its calls, and writes a
    script that replays those calls alone. Logging costs the stand-in a
    little, so only this untimed run does it. Returns (calls, script path)."""
    log = os.path.join(bench.scratch, "calls")
    env = dict(bench.env, BENCH_KUBECTL_LOG=log)
    bench.run("deployment", [args.program, *DEPLOY_ARGS], env=env)
    with open(log) as f:
        calls = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if not calls:
        fail("the deployment never started kubectl")
    readiness = [c for c in calls if c[:2] == ["get", "deployment"] and any("readyReplicas" in a for a in c)]
    if len(readiness) > 1:
        fail(f"the readiness wait asked {len(readiness)} times; its pauses would swamp every figure")
    script = os.path.join(bench.scratch, "standin-calls")
    with open(script, "w") as f:
        for call in calls:
            if call[:2] == ["apply", "-f"] and len(call) > 2:
                # The program's manifest is gone by now; the stand-in kept a copy.
                call = [*call[:2], log + ".manifest", *call[3:]]
            f.write("\t".join([args.kubectl, *call]) + "\n")
    return calls, script


def stats(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--kubectl", required=True, help="the instant stand-in")
    parser.add_argument("--measure", required=True)
    args = parser.parse_args()
    try:
        runs = int(os.environ.get("BENCH_RUNS", DEFAULT_RUNS))
    except ValueError:
        runs = 0
    if runs < 1:
        print("bench: BENCH_RUNS must be a whole number of at least 1", file=sys.stderr)
        return 2

    started = time.monotonic()
    load_before = os.getloadavg()[0]
    scratch = tempfile.mkdtemp(prefix="yorlix-bench-")
    try:
        bench = Bench(args, scratch)
        calls, script = record_deployment_calls(bench, args)
        real_kubectl = os.access(REAL_KUBECTL, os.X_OK)
        kinds = {
            "version": lambda: bench.run("version", [args.program, "--version"]),
            "hello": lambda: bench.run("hello", [args.hello]),
            "deployment": lambda: bench.run("deployment", [args.program, *DEPLOY_ARGS]),
            # The stand-in answers the secret query with a failure, as it must.
            "standin": lambda: bench.run("standin", ["-f", script], must_succeed=False),
        }
        if real_kubectl:
            kinds["kubectl"] = lambda: bench.run("kubectl", [REAL_KUBECTL, "version", "--client"])
        samples = {kind: [] for kind in kinds}
        for round_number in range(runs + 1):
            for kind, measure in kinds.items():
                sample = measure()
                if round_number > 0:
                    samples[kind].append(sample)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    load_after = os.getloadavg()[0]

    # Rounds pair each deployment with the stand-in replay next to it, so the
    # difference is taken per round, under the same load.
    own_cpu = [d.cpu_ms - s.cpu_ms for d, s in zip(samples["deployment"], samples["standin"])]
    own_wall = [d.wall_ms - s.wall_ms for d, s in zip(samples["deployment"], samples["standin"])]

    rows = []

    def add(label, unit, values):
        rows.append((label, unit, *stats(values)))

    def add_kind(kind, label, rss=True):
        add(label, "wall ms", [s.wall_ms for s in samples[kind]])
        add("", "CPU ms", [s.cpu_ms for s in samples[kind]])
        if rss:
            add("", "peak RSS MiB", [s.rss_mib for s in samples[kind]])

    add_kind("version", "yorlix-apm-agent --version")
    add_kind("hello", "C++ hello world")
    # The deployment's peak RSS is the largest of the program and the
    # stand-ins it reaped, which is the program's own: each stand-in starts
    # from the program's memory at that moment (its posix_spawn child), so
    # its peak cannot pass the program's, and the stand-in itself is tiny.
    add_kind("deployment", f"deployment ({len(calls)} kubectl starts)")
    add_kind("standin", f"stand-in kubectl x{len(calls)}", rss=False)
    add("deployment's own (minus stand-ins)", "wall ms", own_wall)
    add("", "CPU ms", own_cpu)
    if real_kubectl:
        add_kind("kubectl", "kubectl version --client (real)")

    print(f"\nyorlix-apm-agent benchmark: {runs} rounds, interleaved; "
          f"load average {load_before:.2f} before, {load_after:.2f} after\n")
    width = max(len(r[0]) for r in rows)
    print(f"{'':{width}}  {'':12}  {'median':>9}  {'min':>9}  {'max':>9}")
    for label, unit, median, low, high in rows:
        print(f"{label:{width}}  {unit:12}  {median:9.2f}  {low:9.2f}  {high:9.2f}")
    print()

    version_wall = statistics.median(s.wall_ms for s in samples["version"])
    hello_wall = statistics.median(s.wall_ms for s in samples["hello"])
    ratio = version_wall / hello_wall
    version_cpu = statistics.median(s.cpu_ms for s in samples["version"])
    hello_cpu = statistics.median(s.cpu_ms for s in samples["hello"])
    print(f"--version / hello world, wall (ratio of medians): {ratio:.2f}x")
    print(f"--version / hello world, CPU (ratio of medians): {version_cpu / hello_cpu:.2f}x")
    own = statistics.median(own_cpu)
    if real_kubectl:
        kubectl_cpu = statistics.median(s.cpu_ms for s in samples["kubectl"])
        cpu_ratio = own / kubectl_cpu
        print(f"deployment's own CPU / one kubectl start (ratio of medians): {cpu_ratio:.3f}")
    version_rss = statistics.median(s.rss_mib for s in samples["version"])
    print()

    def goal(met, text):
        print(f"goal {'met' if met else 'NOT met'}: {text}")

    goal(ratio <= VERSION_OVER_HELLO_MAX,
         f"--version within {VERSION_OVER_HELLO_MAX:g}x of the hello world "
         f"({version_wall:.2f} ms vs {hello_wall:.2f} ms: {ratio:.2f}x)")
    if real_kubectl:
        fraction = f", about 1/{1 / cpu_ratio:.1f}" if cpu_ratio > 0 else ""
        goal(cpu_ratio <= OWN_CPU_OVER_KUBECTL_MAX,
             f"deployment's own CPU at most 1/{1 / OWN_CPU_OVER_KUBECTL_MAX:g} of a kubectl start "
             f"({own:.2f} ms vs {kubectl_cpu:.2f} ms: {cpu_ratio:.3f}{fraction})")
    else:
        print(f"goal not judged: no {REAL_KUBECTL} to compare the deployment's own CPU "
              f"({own:.2f} ms) with")
    goal(version_rss <= VERSION_RSS_MAX_MIB,
         f"--version peak RSS at most {VERSION_RSS_MAX_MIB:g} MiB ({version_rss:.2f} MiB)")
    print(f"\n({time.monotonic() - started:.1f} s; BENCH_RUNS={runs})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
