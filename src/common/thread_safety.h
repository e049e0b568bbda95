#pragma once

// Clang's thread-safety attributes behind macros (no-ops on other compilers), with the few
// capabilities the code names: an annotated mutex, its scoped lock, and thread roles.
// A clang build with -Wthread-safety checks that every field marked NIMBEL_GUARDED_BY is
// touched only where its lock is held or its role is claimed.

#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define NIMBEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIMBEL_THREAD_ANNOTATION(x)
#endif

#define NIMBEL_CAPABILITY(name) NIMBEL_THREAD_ANNOTATION(capability(name))
#define NIMBEL_SCOPED_CAPABILITY NIMBEL_THREAD_ANNOTATION(scoped_lockable)
#define NIMBEL_GUARDED_BY(x) NIMBEL_THREAD_ANNOTATION(guarded_by(x))
#define NIMBEL_REQUIRES(...) NIMBEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NIMBEL_EXCLUDES(...) NIMBEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NIMBEL_ACQUIRE(...) NIMBEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NIMBEL_RELEASE(...) NIMBEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NIMBEL_ASSERT_CAPABILITY(x) NIMBEL_THREAD_ANNOTATION(assert_capability(x))

namespace nimbel {

// A std::mutex the analysis knows as a lock.
class NIMBEL_CAPABILITY("mutex") Mutex {
 public:
  void lock() NIMBEL_ACQUIRE() { mutex_.lock(); }
  void unlock() NIMBEL_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the scope it lives in.
class NIMBEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) NIMBEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() NIMBEL_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// The thread that made its owner, as a capability: what only that thread may touch is guarded
// by it, helpers that run there require it, and each entry point (an operation, a task the
// queue runs) claims it with assertCurrent(), which debug builds check.
class NIMBEL_CAPABILITY("thread role") ThreadRole {
 public:
  void assertCurrent() const NIMBEL_ASSERT_CAPABILITY(this) {
    assert(std::this_thread::get_id() == thread_ && "called off its thread");
  }

 private:
  [[maybe_unused]] const std::thread::id thread_ = std::this_thread::get_id();
};

// A serial queue the platform delivers on, as a capability: its entry points claim it. Nothing
// at run time tells which queue a task runs on, so only the compiler checks it.
class NIMBEL_CAPABILITY("queue role") QueueRole {
 public:
  void assertCurrent() const NIMBEL_ASSERT_CAPABILITY(this) {}
};

}  // namespace nimbel
