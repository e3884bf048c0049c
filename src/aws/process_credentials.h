// Credentials from an external program: the `credential_process` setting
// of a shared config profile.
//
// The command line is run by /bin/sh -c, as most AWS SDKs run it, so that
// quoting and paths work the way operators write them for the AWS CLI. It
// comes from the operator's own config file, which is trusted like the
// agent's configuration; what is not trusted is the program's behaviour:
// its standard input is /dev/null, it gets no descriptor of the agent but
// standard error, it runs in its own process group (killed as a whole on
// time-out), its run time and its output are bounded, and its output
// (which holds the secret) never appears in an error or a log line. The
// output is JSON: {"Version": 1, "AccessKeyId", "SecretAccessKey",
// "SessionToken" (optional), "Expiration" (optional: never expires)}.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "aws/credentials.h"

namespace zi::aws {

struct ProcessLimits {
  base::Duration timeout = std::chrono::minutes(1);
  size_t max_output = 64 * 1024;
};

// Runs `command` once. Errors (never quoting the command's output): it
// could not start, it ran longer than the time-out, it wrote more than
// max_output bytes, it exited non-zero or was killed, or its output is not
// the JSON above.
base::Result<TemporaryCredentials> RunCredentialProcess(const std::string& command,
                                                        const ProcessLimits& limits = {});

}  // namespace zi::aws
