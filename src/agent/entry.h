// The agent's entry routine: reads the configuration, creates the shared
// queues, starts the long-running tasks in a fixed order, connects to the
// monitored SQL Server and parks; the process ends through the signal
// handler's shutdown sequence (or a fatal exit).
//
// Steps, in order (the tasks this build does not have yet are named in
// brackets where they will slot in):
//    1. host type "mssql"
//    2. exit tokens send_to_aggr_exited, handle_samples_exited,
//       handle_deadlocks_exited (one token each) and exited_connect_to_db
//    3. the cleanup routine over them, for the signal handler
//    4. options and start-up settings (config/startup_settings.h)
//    5. feature states, published on the "FeatureSendLoop" subscription
//    6. query_sample_queue (sampling on or dyn-sample-text) and deadlock_queue
//       (get-deadlocks-secs > 0)
//    7. the check-in loop ("SendLoop")
//    8. the aggregator sender, owning send_to_aggr_exited
//    9. "sendEvents" with "Database Connection Error" coalesced
//   10. [the sample sender "sendQuerySamplesToAPI"]
//   11. [the deadlock sender "sendDeadlocksToAPI"]
//   12. the database connection (ConnectToDB), then exited_connect_to_db
//       closes; the main handle is limited to 3 open and 3 idle connections
//   13. "sys.GetMissedMultiticks" (dry subscription) and "GetApiTraffic"
//   14. [the variables sender]
//   15. the CloudWatch monitor (enable-cloudwatch not "false")
//   16. [the "GetQueryMetrics" state and "Query Metrics" mirror]
//   17. query_tag_queue and "ProcessTags" (enable-query-tags)
//   18. the DigestQueue on the "DigestQueue" subscription
//   19. ["getVars"]
//   20. [the monitoring login's privilege check]
//   21. [the off-host query task "GetQueryMetrics"]
//   22. ["getOsSysInfo"], "getOsPerformanceCounters", ["getWaitCategories",
//       "getWaitTypeExclusions", "getIoPending", "getBufferDescriptors",
//       "getDatabaseMetrics", "getProcesslist" (with the sample filter
//       chain), "getDeadlocks"]
//   23. park
//
// The cleanup routine (run by the signal handler): stop the ticker and wait
// for every subscriber to leave; close the DigestQueue and query_sample_queue;
// wait for "handleSamples"; close deadlock_queue and wait for
// "handleDeadlocksExited"; close sample_queue and wait for
// "sendToAggrExited"; wait for "exitedConnectToDB". Each queue is closed
// only after its producers have ended.
#pragma once

#include <string>

namespace zi::agent {

// One line describing this build: version, build date, compiler and source
// revision, the revision being the last space-separated word.
std::string BuildVersion();

// The process's main: process initialisation, then the entry routine. Never
// returns normally; a fault on the entry routine's own path ends the process
// with the "PANIC:" line and exit code 125.
int Main(int argc, char** argv);

}  // namespace zi::agent
