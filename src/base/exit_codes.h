// The agent's exit codes, one name each; every exit of the agent uses these.
#pragma once

namespace zi::base {

inline constexpr int kExitOk = 0;            // after a shutdown signal or an informational option
inline constexpr int kExitFatal = 1;         // after a fatal log line
inline constexpr int kExitDbConnect = 2;     // database connection failed with fetch-config off
inline constexpr int kExitNoApiToken = 3;    // no api-token
inline constexpr int kExitNetwork = 4;       // network set-up failed
inline constexpr int kExitLocked = 5;        // another instance holds the process lock
inline constexpr int kExitRemoteConfig = 7;  // fetching the stored configuration failed
inline constexpr int kExitPanic = 125;       // a fault reached the entry routine

}  // namespace zi::base
