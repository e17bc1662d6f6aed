// RunOnLastingThread (see lasting_thread.h): one detached thread per
// process, waiting for work.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <vantix/internal/lasting_thread.h>

namespace vantix {
namespace spawn_internal {

namespace {

// A process's thread and its one slot of work. Never destroyed: the thread
// may still wait on it while the process exits. A forked child, which has
// no copy of the thread (and may have copies of its locks as they were,
// held), makes a state of its own.
struct Lasting {
  pid_t pid = 0;    // the process it belongs to
  std::mutex turn;  // one caller at a time
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void()>* work = nullptr;
  bool done = false;
  bool running = false;
};

std::atomic<Lasting*> gState{nullptr};

Lasting& StateOfThisProcess() {
  const pid_t self = getpid();
  Lasting* known = gState.load();
  if (known != nullptr && known->pid == self) return *known;
  auto* fresh = new Lasting();
  fresh->pid = self;
  if (gState.compare_exchange_strong(known, fresh)) return *fresh;
  delete fresh;  // another thread of this process made it first
  return *known;
}

// Runs each piece of work with the lock released, so that a fork by
// another thread meanwhile copies it free.
void* Serve(void* arg) {
  Lasting& s = *static_cast<Lasting*>(arg);
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    s.changed.wait(hold, [&s] { return s.work != nullptr && !s.done; });
    const std::function<void()>* work = s.work;
    hold.unlock();
    (*work)();
    hold.lock();
    s.done = true;
    s.changed.notify_all();
  }
  return nullptr;
}

// The thread, made when there is none yet: 0 or errno. Every signal is
// blocked in it, so that no handler of the caller ever runs there and the
// process's signals go to its other threads.
int EnsureThread(Lasting& s) {
  if (s.running) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ENOMEM;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // the thread starts with this mask
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, Serve, &s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  s.running = err == 0;
  return err;
}

}  // namespace

int RunOnLastingThread(const std::function<void()>& work) {
  Lasting& s = StateOfThisProcess();
  std::lock_guard<std::mutex> myTurn(s.turn);
  std::unique_lock<std::mutex> hold(s.lock);
  const int err = EnsureThread(s);
  if (err != 0) return err;
  s.work = &work;
  s.done = false;
  s.changed.notify_all();
  s.changed.wait(hold, [&s] { return s.done; });
  s.work = nullptr;
  return 0;
}

}  // namespace spawn_internal
}  // namespace vantix
