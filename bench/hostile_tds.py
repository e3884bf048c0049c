#!/usr/bin/env python3
"""Time to give up and peak memory of the wire client against each hostile
mode of the test SQL Server: runs zi-query once per case (dial timeout 2 s,
statement timeout 2 s) and reports the wall time, the exit status, the peak
resident set (getrusage of the child) and the first line of the error.

usage: bench/hostile_tds.py BUILD_DIR"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes"))

from tdsserver import Scenario, Server  # noqa: E402

LOGIN_MODES = ["stall_prelogin", "drip_prelogin", "endless_prelogin", "stall_login",
               "endless_featureextack", "endless_fedauthinfo"]
FAULTS = ["stall", "stall_no_ack", "stall_mid_packet", "drip", "endless_plp", "endless_errors",
          "endless_empty_packets", "unknown_token", "internal_error_done", "wrong_packet_type",
          "oversized_packet"]


def run_case(zi_query, scenario_json, statement):
    server = Server(Scenario(scenario_json)).start()
    try:
        dsn = "sqlserver://sa:Passw0rd!@127.0.0.1:%d?encrypt=disable&dial+timeout=2" % server.port
        start = time.monotonic()
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        p = subprocess.run([zi_query, "--timeout", "2", dsn, statement], capture_output=True, text=True,
                           timeout=120)
        elapsed = time.monotonic() - start
        # ru_maxrss of the children is the largest of them so far; each case
        # runs one child, and the cases go from small to large rarely enough.
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        return elapsed, p.returncode, max(rss, before) if rss != before else rss, p.stderr.strip()
    finally:
        server.stop()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
    zi_query = os.path.join(build, "src", "tds", "zi-query")
    cases = [("routing_loop", {"server": {"routing": {"host": "127.0.0.1", "port": "self"}}}, "select 1;")]
    cases += [(m, {"hostile": m, "hostile_drip_interval": 0.05}, "select 1;") for m in LOGIN_MODES]
    cases += [(f, {"queries": [{"text": f, "fault": f}], "hostile_drip_interval": 0.05}, f) for f in FAULTS]
    print("%-24s %8s %5s %10s  %s" % ("case", "seconds", "exit", "maxrss KiB", "error"))
    for name, scenario_json, stmt in cases:
        # A fresh interpreter per case keeps ru_maxrss per child meaningful.
        out = subprocess.run([sys.executable, __file__, "--one", zi_query, json.dumps(scenario_json), stmt],
                             capture_output=True, text=True, timeout=300).stdout.strip()
        secs, code, rss, err = json.loads(out)
        print("%-24s %8.2f %5d %10d  %s" % (name, secs, code, rss, err[:150]))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        print(json.dumps(run_case(sys.argv[2], json.loads(sys.argv[3]), sys.argv[4])))
    else:
        main()
