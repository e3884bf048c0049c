/*
 * Starts the scripted AWS endpoint as a child process, takes its port from the first line it
 * prints, and sends scripts and fetches recorded calls through ControlCall on that same port.
 */
#include "fakes/awsapi/fake_awsapi.h"

#include <stdexcept>

#include "fakes/control_call.h"

namespace zi::fakes {

FakeAwsApi::FakeAwsApi() : process_("the fake AWS endpoint", ZI_FAKE_AWSAPI_SCRIPT) {
  // A JSON object without "port" is treated as a failed start, and its text goes into the
  // exception.
  if (!process_.ports().contains("port")) {
    throw std::runtime_error("fake AWS endpoint did not start: " + process_.ports().dump());
  }
  port_ = process_.ports()["port"].get<int>();
}

nlohmann::json FakeAwsApi::Control(const std::string& method, const std::string& path,
                                   const std::string& body) {
  return ControlCall(port_, "the fake AWS endpoint", method, path, body);
}

void FakeAwsApi::SetScript(const nlohmann::json& script) {
  Control("POST", "/__fake/script", script.dump());
}

nlohmann::json FakeAwsApi::Requests() { return Control("GET", "/__fake/requests", "")["requests"]; }

}  // namespace zi::fakes
