// The process lock: one running agent per program name and host number on a
// machine, unless a supervisor runs the agent as its child and keeps that
// rule itself.
//
// Thread-safety: called once at start-up; the lock is held for the life of
// the process through a descriptor that is never closed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::config {

// The environment variable that marks a supervisor's child.
inline constexpr std::string_view kSupervisorEnv = "__KX_SUPERVISOR";

// True when __KX_SUPERVISOR is set and not empty.
bool IsSupervisorChild();

// Why the lock was not taken.
enum class LockFailure {
  kDirectory,  // the lock directory could not be created
  kUnsafe,     // the lock directory lets others replace the lock file
  kFile,       // the lock file could not be opened or is not a plain file of ours
  kHeld,       // another process holds the lock (another instance)
};

struct LockError {
  LockFailure failure;
  std::string message;
};

// Creates `dir` with its missing parents (mode 0755), opens
// <dir>/<name> (created with mode 0400) and takes an exclusive, non-blocking
// lock on the whole file. Returns the open descriptor, which holds the lock
// until it is closed or the process ends.
//
// Someone who can write to the directory could plant a symbolic link or a
// file of their own under the lock's name, so the directory must belong to
// this process's user (or root) and, when group or others may write to it,
// carry the sticky bit (kUnsafe: "unsafe locking directory (<dir>): ...").
// The lock file is opened without following a symbolic link and must be a
// regular file owned by this user (kFile: "error opening lock file
// (<path>): ..."). Only a lock that is held elsewhere gives kHeld.
std::expected<int, LockError> AcquireProcessLock(const std::string& dir, std::string_view name);

}  // namespace zi::config
