// The rotating log file writer.
//
// Appends to one file, created with mode 0640. Before each write it checks
// the path: when the file was moved away or deleted (the path now names
// another inode, or nothing), it closes its descriptor and opens the path
// afresh. When MaxSize > 0 and the write would take the file past MaxSize,
// the file is first renamed to a backup
//
//   <path>.YYYYMMDD.HHMM        (UTC time of the rotation)
//   <path>.YYYYMMDD.HHMM.N      (the N-th further rotation within that minute)
//
// and, when MaxBackups >= 1, the oldest backups are deleted beforehand so that
// at most MaxBackups remain after it. A message larger than MaxSize still goes
// out whole, into a fresh file.
//
// With CaptureStderr / CaptureStdout, descriptors 2 / 1 are made to refer to
// the open file (dup2) each time it is opened, so that anything the process
// writes there, including crash reports, lands in the log.
//
// Thread-safety: none; the logger calls a Writer only under its own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zi::log::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 disables rotation
  int MaxBackups = 0;   // 0 keeps every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One rotated file: its UTC time stamp "YYYYMMDD.HHMM" and its index within
// that minute (0 for the first, written without suffix).
struct BackupInfo {
  std::string ts;
  int index = 0;
  bool operator==(const BackupInfo&) const = default;
};

// The backups of `path` on disk, newest first (by ts, then index). A failing
// search yields none.
std::vector<BackupInfo> ListBackups(const std::string& path);

// The file name of a backup of `path`.
std::string BackupName(const std::string& path, const BackupInfo& b);

class Writer {
 public:
  // Opens (creating) `path` for appending. Errors: "open <path>: <reason>",
  // "stat <path>: <reason>", or the failure of a capture dup2. `clock` gives
  // the rotation time stamps and must outlive the writer.
  static base::Result<std::unique_ptr<Writer>> New(const std::string& path, const Options& options,
                                                   base::Clock& clock = base::Clock::Real());
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes all of `bytes` (reopening or rotating first as described above).
  // On an open failure nothing is written and the error is returned; the
  // next write tries again.
  base::Result<void> Write(std::string_view bytes);

  // Closes the file; "invalid argument" when none is open. A later Write
  // opens it again.
  base::Result<void> Close();

  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, const Options& options, base::Clock& clock);
  base::Result<void> CheckFile(size_t n);
  base::Result<void> Open();
  void CloseFd();
  void Rotate(base::Time now);

  const std::string path_;
  const Options options_;
  base::Clock& clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<BackupInfo> last_backup_;
};

}  // namespace zi::log::logfile
