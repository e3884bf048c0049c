#!/usr/bin/python3
"""Measures the test SQL Server on the busy scenario (scenarios/busy.json) on
its own: the server runs in its own process and a raw client asks for every
view the agent polls, (1) once a second for --seconds seconds, as an agent
polling everything each second would, giving the server's CPU per second of
polling, and (2) as fast as it can within one second of the clock, giving
answers per second when the encoded views are reused.

    /usr/bin/python3 tests/fakes/measure_busy.py [--seconds 10]
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rawclient as rc  # noqa: E402

BATCHES = [
    "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM sys.dm_os_performance_counters",
    "SELECT committed_kb, 1",
    "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats",
    "SELECT io_type, COUNT(*) FROM sys.dm_io_pending_io_requests",
    "SELECT DB_NAME(database_id) FROM sys.dm_io_virtual_file_stats",
    "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors",
    "SELECT dmer.wait_time, d.name FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests",
    "SELECT d.event_session_id, COMPRESS(CASE WHEN s.address = 0x0 AND s.buffer_processed_count = 0 THEN N'' "
    "ELSE COALESCE(t.target_data, N'') END) FROM sys.server_event_sessions d",
]
PLANS = ("SELECT sql_handle, statement_start_offset, statement_end_offset, CONVERT(varchar(16), query_hash, 2), "
         "creation_time, last_execution_time, execution_count, total_worker_time FROM sys.dm_exec_query_stats "
         "WHERE last_execution_time > @p1")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_round(c):
    rows = 0
    for b in BATCHES:
        rows += len(c.batch(b).sets[0][1])
    res = c.rpc(10, [("", rc.p_nvarchar(PLANS)), ("", rc.p_nvarchar("@p1 datetime")),
                     ("", rc.p_nvarchar("2020-01-01"))])
    return len(BATCHES) + 1, rows + len(res.sets[0][1])


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=int, default=10)
    args = p.parse_args()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tdsserver"), "--scenario",
                             os.path.join(HERE, "scenarios", "busy.json"), "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[-1])
        c = rc.Client(port, packet_size=32767, timeout=60)
        c.prelogin(2)
        c.login("kxmon", "Demo-Passw0rd!")
        one_round(c)
        cpu0, t0, answers, rows = cpu_seconds(proc.pid), time.monotonic(), 0, 0
        for i in range(args.seconds):
            a, r = one_round(c)
            answers, rows = answers + a, rows + r
            time.sleep(max(0.0, t0 + i + 1 - time.monotonic()))
        wall, cpu = time.monotonic() - t0, cpu_seconds(proc.pid) - cpu0
        print("polled every view once a second for %.0f s: %d answers, %d rows; server CPU %.3f s per second "
              "(%.1f%% of one core)" % (wall, answers, rows, cpu / wall, 100 * cpu / wall))
        # As fast as possible: mostly inside one second, so the encoded views are reused.
        cpu0, t0, answers = cpu_seconds(proc.pid), time.monotonic(), 0
        while time.monotonic() - t0 < 2.0:
            for b in BATCHES[2:3] + BATCHES[6:7]:
                c.batch(b)
                answers += 1
        wall, cpu = time.monotonic() - t0, cpu_seconds(proc.pid) - cpu0
        print("wait stats and processlist back to back: %.0f answers/s, server CPU %.0f%% of one core"
              % (answers / wall, 100 * cpu / wall))
        c.close()
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    main()
