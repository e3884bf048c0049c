#include "task/fault_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include "log/logerr.h"

namespace zi::task {
namespace {

constexpr int kMaxFrames = 48;
// Throws remembered per thread: a catcher looks its fault up right away,
// and a few more cover throws made and caught while the fault is handled.
constexpr int kHistory = 4;

struct ThrowRecord {
  const void* object = nullptr;
  int frames = 0;
  void* pcs[kMaxFrames];
};

struct ThrowHistory {
  ThrowRecord records[kHistory];
  unsigned next = 0;
  bool recording = false;  // a throw while recording (none expected) is not recorded
};

// Zero-initialised, so no thread pays for a constructor or destructor.
thread_local ThrowHistory history;

// The C++ runtime's throw; the type argument is a std::type_info*, passed
// through untouched (the compiler declares it with void*).
using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow NextCxaThrow() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

__attribute__((noinline)) void Record(const void* object) {
  ThrowHistory& h = history;
  if (h.recording) return;
  h.recording = true;
  ThrowRecord& r = h.records[h.next % kHistory];
  void* pcs[kMaxFrames + 2];
  // Frame 0 is Record itself and frame 1 the throw hook: both are left out.
  const int n = ::backtrace(pcs, kMaxFrames + 2);
  r.frames = n > 2 ? n - 2 : 0;
  if (r.frames > 0) std::memcpy(r.pcs, pcs + 2, sizeof(void*) * static_cast<size_t>(r.frames));
  r.object = object;
  h.next++;
  h.recording = false;
}

// The thrown object an exception_ptr refers to. libstdc++'s exception_ptr
// is exactly the pointer to the thrown object that __cxa_throw received.
const void* ObjectOf(const std::exception_ptr& fault) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&fault), sizeof object);
  return object;
}

}  // namespace

std::vector<void*> ThrowStack(const std::exception_ptr& fault) {
  const void* object = ObjectOf(fault);
  if (object == nullptr) return {};
  const ThrowHistory& h = history;
  // Newest first: an object's address may be reused once an earlier
  // exception is gone, and the newest record is the live one.
  for (unsigned i = 1; i <= kHistory; ++i) {
    const ThrowRecord& r = h.records[(h.next - i) % kHistory];
    if (r.object == object && r.frames > 0) return {r.pcs, r.pcs + r.frames};
  }
  return {};
}

std::string FaultStack(const std::exception_ptr& fault) {
  std::vector<void*> pcs = ThrowStack(fault);
  if (!pcs.empty()) return log::logerr::StackText(pcs);
  void* here[kMaxFrames];
  const int n = ::backtrace(here, kMaxFrames);
  // Frame 0 points into this function itself.
  pcs.assign(here + (n > 0 ? 1 : 0), here + n);
  return "(raised elsewhere; stack of the catcher)\n" + log::logerr::StackText(pcs);
}

}  // namespace zi::task

// Every throw goes through here, from this program's code and from the
// libraries (the C++ runtime's own throws included), so the stack is taken
// while the throwing frames still exist; then the runtime's throw goes on.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  zi::task::Record(object);
  const zi::task::CxaThrow next = zi::task::NextCxaThrow();
  if (next == nullptr) std::abort();  // no runtime to throw with: nothing sane is left
  next(object, type, destroy);
  std::abort();  // the runtime's throw does not return
}
