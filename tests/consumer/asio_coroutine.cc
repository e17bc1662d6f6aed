// The asio adapter from a C++20 coroutine: use_awaitable as the completion
// token, built against an installed copy (scripts/check-install). Exits 0
// when both commands ended as they should.
#include <chrono>
#include <cstdio>
#include <exception>
// Boost 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>

#include <vantix/process_asio.h>

namespace asio = boost::asio;

asio::awaitable<int> Run() {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  vantix::AsioProcess said(ex, vantix::Process::Start({"echo", "awaited"}));
  const vantix::RunResult first = co_await said.async_wait(asio::use_awaitable);

  vantix::RunOptions limited;
  limited.SetTimeout(std::chrono::milliseconds(200));
  vantix::AsioProcess slow(ex, vantix::Process::Start({"sleep", "30"}, limited));
  const vantix::RunResult second = co_await slow.async_wait(asio::use_awaitable);

  std::printf("%s; %s\n", first.Describe().c_str(), second.Describe().c_str());
  co_return first.Ok() && first.out == "awaited\n" && second.timedOut ? 0 : 1;
}

int main() {
  asio::io_context io;
  int status = 2;
  asio::co_spawn(io, Run(), [&status](std::exception_ptr e, int s) {
    if (!e) status = s;
  });
  io.run();
  return status;
}
