#include "agent/entry.h"

#include <iostream>

#include "agent/build_info.h"
#include "aws/ssm.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "config/startup.h"

namespace zi::agent {

std::string BuildVersion() {
  return std::string(config::kAgentVersion) + " built " + ZI_BUILD_DATE + " with " + ZI_COMPILER + " from " +
         ZI_SOURCE_REVISION;
}

int Main(int argc, char** argv) {
  // Both live for the whole process: tasks read the option variables.
  static config::Config cfg;
  static config::AgentOptions opts;
  config::SetAgentRecord(cfg, BuildVersion());
  // Options under parameter-store-prefix come from SSM, with the AWS
  // configuration of the environment and shared files.
  cfg.SetParameterStoreFactory(aws::SsmParameterStoreFactory(aws::Environment::Process()));
  cfg.SetProcessArgs(argc, argv);
  config::MssqlAgentStartup(cfg, opts);

  std::cerr << cfg.Name << ": start-up beyond option parsing is not implemented yet\n";
  return 1;
}

}  // namespace zi::agent
