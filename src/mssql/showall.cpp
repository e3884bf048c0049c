/*
 * Pairs a mutex-guarded map with a signal. SetVars fills the map and then fires; the readers wait
 * for or check the signal before they lock and copy. The lookup helpers work on such a copy and so
 * need no lock.
 */
#include "mssql/showall.h"

#include <cctype>

namespace zi::mssql::showall {

void Store::SetVars(const Vars& vars) {
  if (vars.empty()) return;
  base::MutexLock lock(mu_);
  for (const auto& [k, v] : vars) vars_[k] = v;
  // Fired under the mutex: a reader released by the signal always finds
  // the map it announces.
  ready_.Fire();
}

Vars Store::GetVars() {
  // Waiting comes before locking: SetVars needs the mutex to fire the signal, so a reader that
  // waited while holding it would block both forever.
  ready_.Wait();
  base::MutexLock lock(mu_);
  return vars_;
}

std::optional<Vars> Store::GetVarsUnlessClosed(base::Chan<base::Time>& ticks) {
  while (!ready_.Fired()) {
    base::Select({ready_.Case(), base::OnReady(ticks)});
    // The signal is checked again so that publication wins over a close; an ordinary tick just
    // goes round the loop.
    if (!ready_.Fired() && ticks.Closed()) return std::nullopt;
  }
  base::MutexLock lock(mu_);
  return vars_;
}

std::optional<Vars> Store::TryGetVars() {
  if (!ready_.Fired()) return std::nullopt;
  base::MutexLock lock(mu_);
  return vars_;
}

Store& CurVars() {
  // Never destroyed: detached tasks read it until the process exits.
  static auto* store = new Store;
  return *store;
}

std::string Get(const Vars& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string() : it->second;
}

base::Result<std::array<std::string, 4>> ProductVersion(const Vars& vars) {
  const std::string v = Get(vars, "ProductVersion");
  std::array<std::string, 4> parts;
  size_t n = 0, start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    // Stops a fifth part from being written past the array: "15.0.2000.5" fills all four slots,
    // "15.0.2000.5.1" fails here and "15.0" fails after the loop.
    if (n == parts.size()) return base::Fail("invalid ProductVersion");
    parts[n++] = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (n != parts.size()) return base::Fail("invalid ProductVersion");
  return parts;
}

bool IsAmazonRDS(const Vars& vars) {
  std::string name = Get(vars, "ServerName");
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.starts_with("EC2AMAZ-") && Get(vars, "HasRdsadminDatabase") == "1";
}

}  // namespace zi::mssql::showall
