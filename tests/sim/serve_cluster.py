#!/usr/bin/python3
"""Runs the simulated cluster as its own process until SIGTERM or SIGINT.

    /usr/bin/python3 tests/sim/serve_cluster.py --kubeconfig-out FILE \
        [--ready-after SECONDS|never] [--context NAME] [--ready-file FILE] [--log]

Writes the kubeconfig, then the ready file (holding the server URL), and
prints the URL on standard output once the server accepts connections.
"""

import argparse
import os
import signal
import sys
import threading

# Run as a script, this directory heads the import path; the package's parent
# must stand there instead so that `sim` imports as a package.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from sim.cluster import SimulatedCluster  # noqa: E402


def _delay(text):
    if text == "never":
        return None
    seconds = float(text)
    if seconds < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kubeconfig-out", required=True,
                        help="where to write a kubeconfig for the cluster")
    parser.add_argument("--ready-after", type=_delay, default=0.0,
                        help='seconds until a Deployment has ready pods, or "never"')
    parser.add_argument("--context", default="sim-cluster",
                        help="name of the kubeconfig's current context")
    parser.add_argument("--ready-file", help="written with the URL once serving")
    parser.add_argument("--log", action="store_true", help="log requests on standard error")
    args = parser.parse_args(argv)

    log = (lambda line: print(line, file=sys.stderr, flush=True)) if args.log else None
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    with SimulatedCluster(ready_after=args.ready_after, context=args.context,
                          log=log) as cluster:
        cluster.write_kubeconfig(args.kubeconfig_out)
        if args.ready_file:
            temporary = args.ready_file + ".tmp"
            with open(temporary, "w", encoding="utf-8") as out:
                out.write(cluster.url + "\n")
            os.replace(temporary, args.ready_file)
        print(cluster.url, flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
