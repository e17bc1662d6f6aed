// vantix::AsioProcess: a Process (<vantix/process.h>) served by a
// Boost.Asio executor, for programs whose event loop is an io_context.
// Header-only and optional: the library never includes it, and a program
// that does brings the Boost.Asio headers itself (Boost 1.74 or later;
// Debian's libboost-dev); nothing more is linked.
//
//   boost::asio::io_context io;
//   vantix::RunOptions o;
//   o.SetTimeout(std::chrono::seconds(30));
//   o.SetOnOutput([](vantix::StdStream, std::string_view chunk) {   // on io's thread
//     fwrite(chunk.data(), 1, chunk.size(), stdout);
//     return true;
//   });
//   vantix::AsioProcess p(io.get_executor(), vantix::Process::Start({"make", "-j8"}, o));
//   p.async_wait([](boost::system::error_code ec, vantix::RunResult r) {
//     std::printf("%s\n", r.Describe().c_str());
//   });
//   io.run();
//
// From its construction on, the adapter serves the run on the executor, as
// Poll() would: it waits for the descriptors and the next deadline that
// Process::WaitingFor() names (an asio descriptor for each, a steady_timer
// for the deadline) and calls Poll() when one is ready. So output reaches
// RunOptions::SetOnOutput's handler as it arrives, on a thread that runs
// the executor, and the time limit and a cancel are applied there. The
// asio descriptors only borrow the Process's descriptors: each is released
// from the reactor (EPOLL_CTL_DEL) before the Process may close it, and
// none is ever closed by asio.
//
// Completions follow asio's rules: a completion token (a callback,
// boost::asio::use_future, use_awaitable in a coroutine: C++20, where
// Boost.Asio enables co_await, as with g++ 10 and later; Boost 1.74's
// awaitable.hpp needs <utility> included before it), a handler that
// runs on its associated executor (the adapter's when it names none) and
// never inside the call that started the operation. Destroying the
// adapter completes what is pending with boost::asio::error::operation_aborted.
// The names of its operations are asio's (async_wait, async_read_some,
// cancel, get_executor), as a reader of asio code expects them.
//
// Ownership: the adapter owns the Process, and its destructor ends a
// command that still runs as the Process destructor does (SIGKILL, reaped,
// every descriptor closed), at once, even while the executor does not
// run. An io_context destroyed first is fine too: the adapter then only
// holds its Process, which it ends when it goes.
//
// Threads: the executor may be run by several threads; the adapter serves
// the run from one of them at a time. cancel() may be called from any
// thread, and so may async_wait and async_read_some, one of each at a time
// on each stream; moving or destroying the adapter needs it to oneself.
// Get() gives the Process for what it allows from any thread (Pid, PidFd,
// Signal), and for Result() once async_wait has completed.
#ifndef VANTIX_PROCESS_ASIO_H
#define VANTIX_PROCESS_ASIO_H

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include <vantix/process.h>
#include <vantix/run_options.h>

namespace vantix {
namespace asio_internal {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A completion handler kept until its operation ends, whatever its type.
// It runs on its associated executor (the I/O executor when it names
// none), posted, and holds that executor's work meanwhile so that its
// context does not run out of work while the operation is pending.
template <typename... Args>
class Completion {
 public:
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  virtual ~Completion() = default;
  virtual void Complete(Args... args) = 0;
};

template <typename Handler, typename... Args>
class CompletionFor final : public Completion<Args...> {
 public:
  CompletionFor(Handler handler, const asio::any_io_executor& io)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, io),
                           asio::execution::outstanding_work.tracked)) {}
  void Complete(Args... args) override {
    asio::post(work_, [handler = std::move(handler_),
                       values = std::make_tuple(std::move(args)...)]() mutable {
      std::apply(std::move(handler), std::move(values));
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                     asio::execution::outstanding_work.tracked))>
      work_;
};

class State;

// The adapters alive on one execution context, so that a context shut
// down before them (an io_context destroyed first) has each let go of its
// asio objects while asio's services are still there.
struct Live {
  std::mutex mutex;
  std::set<State*> states;
  bool shutDown = false;
};

class LiveService final : public asio::execution_context::service {
 public:
  // asio's key for the service: one per context.
  static inline asio::execution_context::id id;  // NOLINT(readability-identifier-naming): asio's
  explicit LiveService(asio::execution_context& context)
      : asio::execution_context::service(context), live_(std::make_shared<Live>()) {}
  const std::shared_ptr<Live>& Get() const { return live_; }

 private:
  void shutdown() override;  // NOLINT(readability-identifier-naming): asio's
  std::shared_ptr<Live> live_;
};

// What an AsioProcess shares with its pending operations, which may
// outlive it: the Process, the asio objects that wait for it, and the
// handlers of the caller's operations.
class State : public std::enable_shared_from_this<State> {
 public:
  using WaitCompletion = Completion<ErrorCode, RunResult>;
  using ReadCompletion = Completion<ErrorCode, size_t>;

  static std::shared_ptr<State> Make(const asio::any_io_executor& ex, Process process) {
    auto state = std::shared_ptr<State>(new State(ex, std::move(process)));
    const std::lock_guard<std::recursive_mutex> lock(state->mutex_);
    {
      const std::lock_guard<std::mutex> liveLock(state->live_->mutex);
      if (state->live_->shutDown) {
        state->detached_ = true;
        return state;
      }
      state->live_->states.insert(state.get());
    }
    state->timer_.emplace(ex);
    state->Arm();
    return state;
  }

  ~State() {
    {
      const std::lock_guard<std::mutex> liveLock(live_->mutex);
      live_->states.erase(this);
    }
    if (!detached_) ReleaseAll();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const asio::any_io_executor& Executor() const { return ex_; }
  Process& Get() { return process_; }

  void AddWaiter(std::unique_ptr<WaitCompletion> waiter) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (detached_) return;  // the context is gone: nothing can run it
    if (over_ || closed_) {
      const ErrorCode ec = closed_ ? ErrorCode(asio::error::operation_aborted) : ErrorCode();
      RunResult result = process_.Result();
      lock.unlock();
      waiter->Complete(ec, std::move(result));
      return;
    }
    waiters_.push_back(std::move(waiter));
  }

  void StartRead(StdStream stream, asio::mutable_buffer buffer,
                 std::unique_ptr<ReadCompletion> done) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (detached_) return;
    if (closed_) {
      lock.unlock();
      done->Complete(asio::error::operation_aborted, 0);
      return;
    }
    Reader& reader = readers_[Index(stream)];
    if (reader.done != nullptr) {  // one read at a time on a stream
      lock.unlock();
      done->Complete(asio::error::in_progress, 0);
      return;
    }
    reader.buffer = buffer;
    reader.done = std::move(done);
    TryRead(stream, lock);
  }

  // Terminate() now; the schedule it starts (the kill after the grace) is
  // served on the executor.
  void Cancel() {
    process_.Terminate();
    asio::post(ex_, [self = shared_from_this()] {
      std::unique_lock<std::recursive_mutex> lock(self->mutex_);
      if (!self->over_ && !self->closed_ && !self->detached_) self->Step(lock);
    });
  }

  // The adapter goes: its asio objects let go of the descriptors, then the
  // Process ends its command and closes them; what is pending is aborted.
  void Close() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    closed_ = true;
    if (detached_) {
      process_ = Process();
      return;
    }
    ReleaseAll();
    std::vector<std::unique_ptr<WaitCompletion>> waiters = std::move(waiters_);
    std::vector<std::unique_ptr<ReadCompletion>> reads;
    for (Reader& reader : readers_) {
      if (reader.done != nullptr) reads.push_back(std::move(reader.done));
    }
    const RunResult result = process_.Result();
    process_ = Process();
    lock.unlock();
    for (auto& waiter : waiters) waiter->Complete(asio::error::operation_aborted, result);
    for (auto& read : reads) read->Complete(asio::error::operation_aborted, 0);
  }

  // The context shuts down: the asio objects must go while its services
  // are there, and its handlers are never run. They are handed back to be
  // destroyed once no lock is held: destroying one may destroy an adapter.
  struct Dropped {
    std::vector<std::unique_ptr<WaitCompletion>> waiters;
    std::vector<std::unique_ptr<ReadCompletion>> reads;
  };
  void Detach(Dropped& dropped) {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    ReleaseAll();
    timer_.reset();
    for (auto& waiter : waiters_) dropped.waiters.push_back(std::move(waiter));
    waiters_.clear();
    for (Reader& reader : readers_) {
      if (reader.done != nullptr) dropped.reads.push_back(std::move(reader.done));
    }
    detached_ = true;
  }

 private:
  struct Reader {
    std::optional<asio::posix::stream_descriptor> wait;
    unsigned seq = 0;  // tells a stale wake-up from the current one
    asio::mutable_buffer buffer;
    std::unique_ptr<ReadCompletion> done;
  };

  State(const asio::any_io_executor& ex, Process process)
      : ex_(ex),
        process_(std::move(process)),
        live_(asio::use_service<LiveService>(asio::query(ex, asio::execution::context)).Get()) {}

  static size_t Index(StdStream stream) { return static_cast<size_t>(stream); }

  // Waits for what the Process waits for, each wait of this round tagged
  // with it: a wake-up from an earlier round is stale.
  void Arm() {
    const Process::Waits w = process_.WaitingFor();
    const unsigned round = ++round_;
    auto wake = [self = shared_from_this(), round](const ErrorCode& ec) {
      self->OnReady(round, ec);
    };
    for (int i = 0; i < w.count; ++i) {
      asio::posix::stream_descriptor& d = waits_[static_cast<size_t>(i)].emplace(ex_);
      ErrorCode ec;
      d.assign(w.fds[i].fd, ec);
      if (ec) {
        // The reactor refused it (no memory, too many watches): look again
        // soon rather than never.
        waits_[static_cast<size_t>(i)].reset();
        asio::post(ex_, [wake] { wake(ErrorCode()); });
        continue;
      }
      if ((w.fds[i].events & POLLIN) != 0)
        d.async_wait(asio::posix::stream_descriptor::wait_read, wake);
      if ((w.fds[i].events & POLLOUT) != 0)
        d.async_wait(asio::posix::stream_descriptor::wait_write, wake);
    }
    if (w.deadline != std::chrono::steady_clock::time_point::max()) {
      timer_->expires_at(w.deadline);
      timer_->async_wait(wake);
      timerArmed_ = true;
    } else if (w.count == 0) {
      asio::post(ex_, [wake] { wake(ErrorCode()); });  // nothing to wait for: look again
    }
  }

  // Out of the reactor before the Process may close a descriptor.
  void Disarm() {
    for (auto& d : waits_) {
      if (!d) continue;
      d->release();
      d.reset();
    }
    if (timerArmed_) {
      timer_->cancel();
      timerArmed_ = false;
    }
  }

  void ReleaseAll() {
    Disarm();
    for (Reader& reader : readers_) {
      if (!reader.wait) continue;
      reader.wait->release();
      reader.wait.reset();
    }
  }

  void OnReady(unsigned round, const ErrorCode& ec) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (round != round_ || ec == asio::error::operation_aborted || over_ || closed_ || detached_) {
      return;
    }
    Step(lock);
  }

  // Serves what is ready, then waits again, or completes the waiters.
  void Step(std::unique_lock<std::recursive_mutex>& lock) {
    Disarm();
    ++round_;
    bool over = false;
    try {
      over = process_.Poll();
    } catch (...) {
      Arm();  // what onOutput threw leaves run(); the run goes on
      throw;
    }
    if (!over) {
      Arm();
      return;
    }
    over_ = true;
    std::vector<std::unique_ptr<WaitCompletion>> waiters = std::move(waiters_);
    const RunResult result = process_.Result();
    lock.unlock();
    for (auto& waiter : waiters) waiter->Complete(ErrorCode(), result);
  }

  // Reads what is there, or waits for the stream to be readable.
  void TryRead(StdStream stream, std::unique_lock<std::recursive_mutex>& lock) {
    Reader& reader = readers_[Index(stream)];
    size_t got = 0;
    ErrorCode ec;
    if (reader.buffer.size() != 0) {
      const ssize_t n =
          process_.Read(stream, static_cast<char*>(reader.buffer.data()), reader.buffer.size());
      if (n == -EAGAIN) {
        const int fd = process_.Fd(stream);
        asio::posix::stream_descriptor& d = reader.wait.emplace(ex_);
        d.assign(fd, ec);
        if (!ec) {
          const unsigned seq = ++reader.seq;
          d.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), stream, seq](const ErrorCode& e) {
                         self->OnReadable(stream, seq, e);
                       });
          return;
        }
        reader.wait.reset();
      } else if (n == 0) {
        ec = asio::error::eof;
      } else if (n < 0) {
        ec = ErrorCode(static_cast<int>(-n), asio::error::get_system_category());
      } else {
        got = static_cast<size_t>(n);
      }
    }
    std::unique_ptr<ReadCompletion> done = std::move(reader.done);
    lock.unlock();
    done->Complete(ec, got);
  }

  void OnReadable(StdStream stream, unsigned seq, const ErrorCode& ec) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    Reader& reader = readers_[Index(stream)];
    if (seq != reader.seq || !reader.wait || closed_ || detached_ ||
        ec == asio::error::operation_aborted) {
      return;
    }
    reader.wait->release();
    reader.wait.reset();
    TryRead(stream, lock);
  }

  // Recursive: a handler of SetOnOutput, called under it, may start a read.
  std::recursive_mutex mutex_;
  asio::any_io_executor ex_;
  Process process_;
  std::shared_ptr<Live> live_;
  bool detached_ = false;  // the context shut down: no asio object is touched again
  bool closed_ = false;    // the adapter went
  bool over_ = false;      // the run is over, Result() final
  unsigned round_ = 0;
  std::optional<asio::posix::stream_descriptor> waits_[4];
  std::optional<asio::steady_timer> timer_;
  bool timerArmed_ = false;
  std::vector<std::unique_ptr<WaitCompletion>> waiters_;
  Reader readers_[3];
};

inline void LiveService::shutdown() {
  State::Dropped dropped;
  const std::lock_guard<std::mutex> lock(live_->mutex);
  for (State* state : live_->states) state->Detach(dropped);
  live_->states.clear();
  live_->shutDown = true;
}

}  // namespace asio_internal

// A Process served by an asio executor: its end, its output as it arrives
// (through RunOptions::SetOnOutput, called on the executor), its time limit
// and a cancel. Movable; a moved-from adapter may only be destroyed or
// assigned to.
class AsioProcess {
 public:
  // NOLINTNEXTLINE(readability-identifier-naming): asio's name, as its algorithms ask for it
  using executor_type = boost::asio::any_io_executor;

  // Serves process on ex from now on. A Process that did not start is
  // over at once: async_wait completes with its result.
  AsioProcess(const executor_type& ex, Process process)
      : state_(asio_internal::State::Make(ex, std::move(process))) {}
  ~AsioProcess() {
    if (state_) state_->Close();
  }
  AsioProcess(AsioProcess&& other) noexcept = default;
  AsioProcess& operator=(AsioProcess&& other) noexcept {
    if (this != &other) {
      if (state_) state_->Close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsioProcess(const AsioProcess&) = delete;
  AsioProcess& operator=(const AsioProcess&) = delete;

  Process& Get() { return state_->Get(); }
  const executor_type& get_executor() const {  // NOLINT(readability-identifier-naming): asio's
    return state_->Executor();
  }

  // Completes once the run is over, with its final result:
  // void(boost::system::error_code, RunResult). The error is
  // operation_aborted when the adapter went first (the result is then the
  // last one seen), and success otherwise, whatever the command did: the
  // result says how it ended. Several may be pending.
  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {  // NOLINT(readability-identifier-naming): asio's
    using Signature = void(boost::system::error_code, RunResult);
    return boost::asio::async_initiate<CompletionToken, Signature>(
        [](auto handler, const std::shared_ptr<asio_internal::State>& state) {
          using Handler = std::decay_t<decltype(handler)>;
          state->AddWaiter(
              std::make_unique<
                  asio_internal::CompletionFor<Handler, boost::system::error_code, RunResult>>(
                  std::move(handler), state->Executor()));
        },
        token, state_);
  }

  // Reads some bytes of a kPipe output stream (RunOptions::SetStdout or
  // SetStderr with Output::kPipe) into the first buffer of buffers, as
  // asio's streams do: void(boost::system::error_code, size_t), with
  // boost::asio::error::eof at its end, bad_descriptor for a stream that
  // is not a kPipe one (or was closed), in_progress while another read of
  // the stream is pending. An empty buffer completes with 0 bytes.
  template <typename MutableBufferSequence, typename CompletionToken>
  auto async_read_some(  // NOLINT(readability-identifier-naming): asio's
      StdStream stream, const MutableBufferSequence& buffers, CompletionToken&& token) {
    using Signature = void(boost::system::error_code, size_t);
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<CompletionToken, Signature>(
        [](auto handler, const std::shared_ptr<asio_internal::State>& state, StdStream s,
           boost::asio::mutable_buffer buffer) {
          using Handler = std::decay_t<decltype(handler)>;
          state->StartRead(
              s, buffer,
              std::make_unique<
                  asio_internal::CompletionFor<Handler, boost::system::error_code, size_t>>(
                  std::move(handler), state->Executor()));
        },
        token, state_, stream, first);
  }

  // Cancels the run (Process::Terminate: SIGTERM, then SIGKILL after the
  // grace, served on the executor); async_wait then completes with the
  // result, which says cancelled unless the command had already ended.
  void cancel() { state_->Cancel(); }  // NOLINT(readability-identifier-naming): asio's

 private:
  std::shared_ptr<asio_internal::State> state_;
};

}  // namespace vantix

#endif  // VANTIX_PROCESS_ASIO_H
