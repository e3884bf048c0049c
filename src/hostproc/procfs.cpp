/*
 * Works out from a proc tree which container a process runs in and which TCP addresses it listens
 * on. ListeningBindings drives the work: it compares the process's namespace inode with the
 * host's, obtains an identifier through ContainerId, and turns the kernel addresses from
 * ListeningSockets into bind texts. ListeningSockets matches the rows of the kernel's TCP tables
 * with the process's descriptor links by socket inode. Processes can exit between any two reads,
 * so a file or link that cannot be read mostly leads to a skipped item or an empty result. The
 * parsing functions take text, not paths to open, and can be used without a proc tree.
 */
#include "hostproc/procfs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "hostproc/version.h"
#include "log/log.h"

namespace zi::hostproc {

namespace {

namespace fs = std::filesystem;

// Compares with fixed ASCII characters, so the result does not depend on the locale and a negative
// char is harmless, unlike with std::isspace.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a view into the caller's text and is valid only as long as that text; input made
// up of whitespace alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text passes, because all_of holds for an empty range; callers therefore check the length
// (12 or 64) first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Looks at characters without converting them, so a long number cannot overflow. "12" and "007"
// pass; "", "0" and "000" do not.
bool IsPositiveDecimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return s.find_first_not_of('0') != std::string_view::npos;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, since building the message may change errno.
    int err = errno;
    return base::Fail("open " + path + ": " + std::strerror(err), base::ErrorKind::kIo, err);
  }
  // Reads until end of file instead of asking for the size, because files under /proc commonly
  // report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail("read " + path + ": input/output error", base::ErrorKind::kIo);
  return text;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // After trailing whitespace nothing is left to collect and i equals start, so no empty field
    // is added: " 0: 0A " gives "0:" and "0A".
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// The inode digits of a descriptor link "socket:[<digits>]..." (a prefix
// match, as the kernel writes nothing after the bracket today).
std::optional<std::string_view> SocketInode(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < target.size() && target[digits] >= '0' && target[digits] <= '9') ++digits;
  // At least one digit and the closing bracket are required: "socket:[4021]" gives "4021", while
  // "socket:[]" and "socket:[40" give nothing.
  if (digits == 0 || digits >= target.size() || target[digits] != ']') return std::nullopt;
  return target.substr(0, digits);
}

// Go's %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The rest of the devices-cgroup line that starts with `marker`
// (":devices:/docker/"), after checking that the line begins with a
// hierarchy number and ends with a line feed. Reasons are prefixed with
// `kind` ("docker", "lxc").
base::Result<std::string_view> CgroupLine(std::string_view text, std::string_view marker,
                                          std::string_view kind, std::string_view not_found) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos)
    return base::Fail(std::string(not_found), base::ErrorKind::kNotFound);
  // Walks back from the marker to the start of its line. In "9:devices:/docker/<id>" on the first
  // line there is no earlier line feed, so line_start is 0, the marker is at 1, and the text
  // checked as a number is "9".
  size_t prev_lf = text.rfind('\n', at);
  size_t line_start = prev_lf == std::string_view::npos ? 0 : prev_lf + 1;
  if (!IsPositiveDecimal(text.substr(line_start, at - line_start))) {
    return base::Fail(std::string(kind) + " parse LN", base::ErrorKind::kInvalidArgument);
  }
  size_t rest_start = at + marker.size();
  size_t eol = text.find('\n', rest_start);
  // Without a line feed the text may have been cut short, so the identifier is refused rather than
  // returned incomplete.
  if (eol == std::string_view::npos) {
    return base::Fail(std::string(kind) + " parse EOL", base::ErrorKind::kInvalidArgument);
  }
  return text.substr(rest_start, eol - rest_start);
}

}  // namespace

std::set<std::string> LocalHostNames(std::string_view own_hostname) {
  std::set<std::string> names = {"",
                                 "localhost",
                                 "localhost.localdomain",
                                 "127.0.0.1",
                                 "localhost6",
                                 "localhost6.localdomain6",
                                 "ip6-localhost",
                                 "ip6-loopback",
                                 "ip6-localnet",
                                 "ip6-mcastprefix",
                                 "ip6-allnodes",
                                 "ip6-allrouters"};
  // Stored trimmed and in lower case; ParseContainerId lowers a name before looking it up here, so
  // the check ignores ASCII case.
  names.insert(Lower(Trim(own_hostname)));
  return names;
}

// stat follows the link to the namespace itself, so processes sharing a namespace yield the same
// number. A failed stat gives 0, which callers treat as "no namespace known".
uint64_t NamespaceInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

// A release that does not parse or is below 3.0.0 gives 0, and with 0 ContainerId and
// ListeningBindings report nothing. Otherwise the namespace of process 1 is taken as the host's,
// the reference for telling containers apart.
uint64_t DefaultNamespaceInode(const std::string& proc_root, std::string_view os_release) {
  auto v = version::NewGeneric(os_release);
  if (!v || version::Compare(*v, version::Generic(3, 0, 0)) < 0) return 0;
  return NamespaceInode(proc_root + "/1/ns/net");
}

ProcFS::ProcFS(std::string proc_root, uint64_t default_inode, std::set<std::string> local_names)
    : root_(std::move(proc_root)),
      default_inode_(default_inode),
      local_names_(std::move(local_names)) {}

std::string ProcFS::PidDir(pid_t pid) const { return root_ + "/" + std::to_string(pid); }

std::string ProcFS::NetNsPath(pid_t pid) const { return PidDir(pid) + "/ns/net"; }

std::vector<pid_t> ProcFS::Pids() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    std::error_code type_ec;
    // A process that has just exited fails this test through type_ec and is skipped without an
    // exception.
    if (!entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // At most nine digits keeps the conversion in range: 999999999 fits a 32-bit pid_t, whose
    // largest value is 2147483647.
    if (name.empty() || name.size() > 9 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid > 1) pids.push_back(pid);
  }
  // Directory order is unspecified; sorting gives callers a repeatable, ascending list.
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<std::string> ProcFS::ContainerId(pid_t pid) const {
  if (default_inode_ == 0) return base::Fail("no NS support", base::ErrorKind::kNotFound);
  auto environ = ReadFile(PidDir(pid) + "/environ");
  auto cgroup = ReadFile(PidDir(pid) + "/cgroup");
  // A file that could not be read is passed as null, so the parser can list it among its reasons
  // and still try the other one.
  return ParseContainerId(environ ? &*environ : nullptr, cgroup ? &*cgroup : nullptr, local_names_);
}

// Tries three sources in turn: HOSTNAME from the environment, the docker cgroup line, then the lxc
// cgroup line. The first that yields an identifier wins; each one that fails adds a reason, and
// the reasons are returned together only when none succeeds, for example "environ not found;
// cgroup not found".
base::Result<std::string> ParseContainerId(const std::string* environ, const std::string* cgroup,
                                           const std::set<std::string>& local_names) {
  std::vector<std::string> reasons;
  auto failed = [&] {
    std::string text;
    for (size_t i = 0; i < reasons.size(); ++i) {
      if (i > 0) text += "; ";
      text += reasons[i];
    }
    return base::Fail(std::move(text), base::ErrorKind::kNotFound);
  };

  // A container's environment normally carries its host name, which docker
  // and most runtimes set to the first 12 digits of the container id.
  if (environ == nullptr) {
    reasons.emplace_back("environ not found");
  } else {
    std::optional<std::string_view> hostname;
    std::string_view rest = *environ;
    // Entries are separated by zero bytes and the first HOSTNAME= entry decides. When no zero byte
    // follows, substr takes the whole remainder, so an unterminated last entry is examined too
    // before the loop ends.
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      std::string_view entry = rest.substr(0, nul);
      if (entry.starts_with("HOSTNAME=")) {
        hostname = entry.substr(9);
        break;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    if (!hostname) {
      reasons.emplace_back("environ.HOSTNAME not found ");
    } else {
      std::string_view value = Trim(*hostname);
      // Only a 12-digit hexadecimal name counts as a container id: "0123456789AB" becomes
      // "HN=0123456789ab". A chosen name such as "web-1" is noted as a reason and the cgroup text
      // is tried instead.
      if (value.size() == 12 && IsHex(value)) return "HN=" + Lower(value);
      reasons.push_back("invalid environ.HOSTNAME " + std::string(value));
    }
  }

  if (cgroup == nullptr) {
    reasons.emplace_back("cgroup not found");
    return failed();
  }

  if (auto line = CgroupLine(*cgroup, ":devices:/docker/", "docker", "/docker/ not found"); !line) {
    reasons.push_back(line.error().message());
  } else if (line->size() != 64) {
    reasons.push_back("docker id expected len 64: " + std::string(*line));
  } else if (!IsHex(*line)) {
    reasons.push_back("docker id invalid hex: " + std::string(*line));
  } else {
    // Cut to 12 digits and lowered so that a container gets the same identifier here as through
    // its default HOSTNAME.
    return "HN=" + Lower(line->substr(0, 12));
  }

  if (auto line = CgroupLine(*cgroup, ":devices:/lxc/", "lxc", "/lxc/ not found"); !line) {
    reasons.push_back(line.error().message());
  } else if (size_t slash = line->find('/'); slash == std::string_view::npos) {
    reasons.push_back("lxc parse no '/' suffix: " + std::string(*line));
  } else {
    // The suffix keeps its leading slash: "db1/system.slice/x.service" splits into name "db1" and
    // suffix "/system.slice/x.service", which gives "LX=db1".
    std::string_view suffix = line->substr(slash);
    std::string_view name = Trim(line->substr(0, slash));
    if (!suffix.starts_with("/system.slice/")) {
      reasons.push_back("lxc invalid suffix: " + std::string(suffix));
    } else if (name.find_first_of("@=:,") != std::string_view::npos ||
               local_names.contains(Lower(name))) {
      // The characters @ = : and , have a meaning in the "<ns>@(addr:port,...)" form, so a name
      // containing one could not be written there unambiguously. Names that mean the local host
      // are refused as well.
      reasons.push_back("lxc invalid id: " + std::string(name) + " suffix: " + std::string(suffix));
    } else {
      // The name keeps its case, unlike the hexadecimal identifiers above.
      return "LX=" + std::string(name);
    }
  }
  return failed();
}

std::vector<TcpListener> ParseTcpTable(std::string_view path, std::string_view text) {
  std::vector<TcpListener> rows;
  std::string_view rest = text;
  std::string_view header;
  for (int number = 1; !rest.empty(); ++number) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (number == 1) {
      header = line;
      continue;
    }
    std::vector<std::string> fields = Fields(line);
    if (fields.size() > 9) {
      // Field 1 is the local address, field 3 the state (0A is listening) and field 9 the socket
      // inode, hence the need for more than nine fields. A row "0: 0100007F:0599 00000000:0000 0A
      // ..." with 4021 as field 9 is stored as {"0100007F:0599", "4021"}.
      if (fields[3] == "0A") rows.push_back({fields[1], fields[9]});
      continue;
    }
    // Blank lines count as zeros too, since all_of holds for no fields; such short lines are
    // dropped silently. Other short lines are warned about, and parsing goes on with the next one.
    bool zeros =
        fields.size() < 3 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) {
          return f.find_first_not_of('0') == std::string::npos;
        });
    if (zeros) continue;
    base::Error err("expected more than 9 fields, found " + std::to_string(fields.size()),
                    base::ErrorKind::kInvalidArgument);
    log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, number, line,
               ListText(fields), header, err);
  }
  return rows;
}

std::vector<std::string> ProcFS::ListeningSockets(pid_t pid) const {
  // Listening sockets of the process's own namespace.
  std::vector<TcpListener> rows;
  // These tables cover the whole namespace, including sockets of other processes, so the rows are
  // only candidates until a descriptor of this process matches. Either table may be missing
  // without affecting the other.
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    const std::string path = PidDir(pid) + name;
    auto text = ReadFile(path);
    if (!text) {
      log::Debugln("Warning: unable to open", text.error());
      continue;
    }
    auto more = ParseTcpTable(path, *text);
    rows.insert(rows.end(), more.begin(), more.end());
  }

  std::vector<std::string> sockets;
  const std::string fd_dir = PidDir(pid) + "/fd";
  std::error_code ec;
  std::vector<fs::path> fds;
  // The error-code forms are used for opening and for stepping, so a process that exits during the
  // listing sets ec instead of throwing.
  for (fs::directory_iterator it(fd_dir, ec), end; !ec && it != end; it.increment(ec)) {
    fds.push_back(it->path());
  }
  // An error part-way discards the names gathered so far; the result is empty rather than a
  // partial list.
  if (ec) {
    base::Error err("open " + fd_dir + ": " + std::strerror(ec.value()), base::ErrorKind::kIo,
                    ec.value());
    log::Warn("Error opening ", fd_dir, ":", err);
    return sockets;
  }
  // Descriptor numbers in order, so the addresses come out in a stable order.
  std::sort(fds.begin(), fds.end(), [](const fs::path& a, const fs::path& b) {
    // Shorter names first, then by text, equals numeric order for numbers without leading zeros:
    // "9" comes before "10", which plain text order would reverse.
    const std::string an = a.filename().string(), bn = b.filename().string();
    return an.size() != bn.size() ? an.size() < bn.size() : an < bn;
  });
  for (const fs::path& fd : fds) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(fd, link_ec).string();
    // The descriptor may have been closed since the listing.
    if (link_ec) continue;
    auto inode_text = SocketInode(target);
    if (!inode_text) continue;
    const std::string inode(*inode_text);
    std::vector<const TcpListener*> matching;
    for (const auto& row : rows) {
      if (row.inode == inode) matching.push_back(&row);
    }
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, matching.size(), inode);
    // No match means the socket is not a listening TCP one, such as an established connection.
    // Several matches leave the address ambiguous, so that descriptor is skipped too.
    if (matching.size() != 1) continue;
    const std::string& local = matching[0]->local;
    // Parsed here only for the debug log. The raw kernel text is returned even if it does not
    // parse, and ListeningBindings converts it again and drops what fails.
    if (auto bind = ParseKernelAddress(local); bind) {
      log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, *bind);
    } else {
      log::Debugf("GLS error parsing TCP address: %v", bind.error());
    }
    sockets.push_back(local);
  }
  return sockets;
}

std::optional<Bindings> ProcFS::ListeningBindings(pid_t pid, bool quiet) const {
  if (default_inode_ == 0) return std::nullopt;
  const uint64_t inode = NetNsInode(pid);
  // Inode 0 means the namespace could not be determined, and the default inode means the process
  // shares the host's network. Checking this first avoids reading the environment, cgroup and
  // descriptors of ordinary host processes.
  if (inode == 0 || inode == default_inode_) return std::nullopt;
  auto id = ContainerId(pid);
  if (!id) {
    if (!quiet) log::Warnln("Cannot retrieve container name:", id.error());
    return std::nullopt;
  }
  Bindings b;
  b.ns = *id;
  for (const std::string& socket : ListeningSockets(pid)) {
    auto bind = ParseKernelAddress(socket);
    if (!bind) {
      if (!quiet) log::Warnf("pid %d error parsing TCP address: %v", pid, bind.error());
      // One unreadable address does not discard the others.
      continue;
    }
    if (!quiet) log::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, default_inode_, *bind);
    // A socket reached through two descriptors is still one binding.
    if (std::find(b.bind.begin(), b.bind.end(), *bind) == b.bind.end()) b.bind.push_back(*bind);
  }
  // A container identifier alone is not enough: a process with no usable listening address counts
  // as having no bindings.
  if (b.bind.empty()) return std::nullopt;
  return b;
}

}  // namespace zi::hostproc
