"""SQL Server Browser (MS-SQLR) responder on UDP."""

import socket
import struct
import threading

CLNT_BCAST_EX, CLNT_UCAST_EX, CLNT_UCAST_INST, SVR_RESP = 0x02, 0x03, 0x04, 0x05


def instance_record(server_name, inst, default_port):
    port = inst.get("port", default_port)
    fields = [("ServerName", server_name), ("InstanceName", inst["name"]),
              ("IsClustered", "No"), ("Version", inst.get("version", "16.0.4095.4"))]
    if port is not None:
        fields.append(("tcp", str(port)))
    return "".join("%s;%s;" % kv for kv in fields) + ";"


class Browser:
    """Answers CLNT_BCAST_EX/CLNT_UCAST_EX with every instance of the
    scenario and CLNT_UCAST_INST with the named one. An instance without
    "port" reports the TCP port of `tds_port`."""

    def __init__(self, scenario, tds_port=None, host="127.0.0.1", port=0):
        self.scenario = scenario
        self.tds_port = tds_port
        self.host = host
        self.requested_port = port
        self.sock = None
        self.requests = []

    def response(self, request):
        if not request:
            return None
        kind = request[0]
        instances = self.scenario.instances
        if kind == CLNT_UCAST_INST:
            wanted = request[1:].split(b"\x00")[0].decode("latin-1").upper()
            instances = [i for i in instances if i["name"].upper() == wanted]
            if not instances:
                return None
        elif kind not in (CLNT_BCAST_EX, CLNT_UCAST_EX):
            return None
        text = "".join(instance_record(self.scenario.server_name, i, self.tds_port) for i in instances)
        data = text.encode("latin-1")
        if len(data) > 65535:
            raise ValueError("browser response longer than 65535 bytes")
        return bytes([SVR_RESP]) + struct.pack("<H", len(data)) + data

    def start(self):
        self.sock = socket.socket(socket.AF_INET6 if ":" in self.host else socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.host, self.requested_port))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, name="sql-browser", daemon=True).start()
        return self

    def _loop(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            self.requests.append(data)
            reply = self.response(data)
            if reply is not None:
                try:
                    self.sock.sendto(reply, addr)
                except OSError:
                    pass

    def stop(self):
        if self.sock is not None:
            self.sock.close()
