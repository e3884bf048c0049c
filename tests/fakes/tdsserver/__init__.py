"""A scenario-driven test SQL Server (TDS 7.4) and SQL Server Browser.

    from tdsserver import Scenario, Server, Browser
    server = Server(Scenario.load("example.json")).start()
    ... connect to 127.0.0.1:server.port ...
    server.stop()
"""

from .browser import Browser
from .scenario import Scenario
from .server import ProtocolError, Server
from .sqltypes import ScenarioError

__all__ = ["Browser", "ProtocolError", "Scenario", "ScenarioError", "Server"]
