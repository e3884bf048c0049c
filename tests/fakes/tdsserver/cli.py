"""Command line: start the server (and optionally the Browser) with a scenario."""

import argparse
import signal
import sys

from .browser import Browser
from .scenario import Scenario
from .server import Server
from .sqltypes import ScenarioError


def main(argv=None):
    p = argparse.ArgumentParser(prog="tdsserver", description="Scenario-driven test SQL Server (TDS 7.4).")
    p.add_argument("--scenario", required=True, help="scenario JSON file")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="TCP port (default 0: any free port)")
    p.add_argument("--browser-port", type=int, default=None,
                   help="also answer SQL Server Browser requests on this UDP port (0: any free port)")
    p.add_argument("--cert", help="PEM certificate for TLS (needed when encryption is negotiated)")
    p.add_argument("--key", help="PEM private key of --cert")
    p.add_argument("--verbose", action="store_true", help="print every recorded event to stderr")
    args = p.parse_args(argv)
    try:
        scenario = Scenario.load(args.scenario)
    except (OSError, ScenarioError) as e:
        print("tdsserver: %s" % e, file=sys.stderr)
        return 2
    if scenario.encryption in ("on", "required") and not args.cert:
        print("tdsserver: the scenario asks for encryption %r; give --cert and --key" % scenario.encryption,
              file=sys.stderr)
        return 2
    # The stop signals are blocked before any thread starts and taken with
    # sigwait below. A handler that sets a threading.Event can deadlock: a
    # signal landing while the main thread holds the event's lock inside
    # wait() makes the handler wait for that same lock for ever.
    stop_signals = {signal.SIGINT, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = Server(scenario, host=args.host, port=args.port, certfile=args.cert, keyfile=args.key)
    if args.verbose:
        orig = server.record

        def record(kind, **fields):
            orig(kind, **fields)
            shown = {k: v for k, v in fields.items() if k != "password_raw"}
            print("tdsserver: %s %s" % (kind, shown), file=sys.stderr, flush=True)
        server.record = record
    server.start()
    print("tds port %d" % server.port, flush=True)
    browser = None
    if args.browser_port is not None:
        browser = Browser(scenario, tds_port=server.port, host=args.host, port=args.browser_port).start()
        print("browser port %d" % browser.port, flush=True)
    signal.sigwait(stop_signals)
    server.stop()
    if browser:
        browser.stop()
    return 0
