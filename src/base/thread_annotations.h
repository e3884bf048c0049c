// Clang thread-safety annotations: which mutex guards which data, and which
// functions expect it held. Clang checks them at compile time with
// -Wthread-safety (an error in every Clang build of the project); GCC
// ignores them, so each macro expands to nothing there.
//
// The annotations only work on annotated lock types: use base::Mutex and its
// scoped locks (base/mutex.h), not std::mutex.
//
//   ZI_CAPABILITY(name)        a type that is a lock (base::Mutex)
//   ZI_SCOPED_CAPABILITY       an RAII type that holds a lock while it lives
//   ZI_GUARDED_BY(mu)          a member or global read and written only under mu
//   ZI_PT_GUARDED_BY(mu)       the data a pointer points to is guarded by mu
//   ZI_REQUIRES(mu...)         the caller must hold mu (private "...Locked" helpers)
//   ZI_EXCLUDES(mu...)         the caller must not hold mu (the function takes it)
//   ZI_ACQUIRE(mu...) / ZI_RELEASE(mu...)
//                           the function takes / lets go of mu (no argument:
//                           the object itself, for lock types)
//   ZI_TRY_ACQUIRE(ok, mu...)  takes mu when it returns `ok`
//   ZI_ASSERT_CAPABILITY(mu)   from this call on, the analysis treats mu as held
//   ZI_RETURN_CAPABILITY(mu)   the function returns a reference to mu
//   ZI_NO_THREAD_SAFETY_ANALYSIS
//                           the function is not checked; every use says why
//
// Thread-safety: macros only.
#pragma once

#if defined(__clang__)
#define ZI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZI_THREAD_ANNOTATION(x)
#endif

#define ZI_CAPABILITY(x) ZI_THREAD_ANNOTATION(capability(x))
#define ZI_SCOPED_CAPABILITY ZI_THREAD_ANNOTATION(scoped_lockable)
#define ZI_GUARDED_BY(x) ZI_THREAD_ANNOTATION(guarded_by(x))
#define ZI_PT_GUARDED_BY(x) ZI_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZI_REQUIRES(...) ZI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZI_EXCLUDES(...) ZI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZI_ACQUIRE(...) ZI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZI_RELEASE(...) ZI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZI_TRY_ACQUIRE(...) ZI_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZI_ASSERT_CAPABILITY(x) ZI_THREAD_ANNOTATION(assert_capability(x))
#define ZI_RETURN_CAPABILITY(x) ZI_THREAD_ANNOTATION(lock_returned(x))
#define ZI_NO_THREAD_SAFETY_ANALYSIS ZI_THREAD_ANNOTATION(no_thread_safety_analysis)
