// Several commands on one Boost.Asio io_context: each run ends with a
// callback, one streams its output as it arrives, one is cancelled.
// Needs the Boost.Asio headers (<vantix/process_asio.h> is header-only).
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include <vantix/process_asio.h>

int main() {
  boost::asio::io_context io;
  vantix::RunOptions streamed;
  streamed.SetOnOutput([](vantix::StdStream, std::string_view chunk) {
    std::printf("streamed: %.*s", static_cast<int>(chunk.size()), chunk.data());
    return true;
  });
  std::vector<vantix::AsioProcess> running;
  running.emplace_back(io.get_executor(), vantix::Process::Start({"echo", "hello"}));
  running.emplace_back(io.get_executor(),
                       vantix::Process::StartShell("echo one; sleep 0.1; echo two", streamed));
  running.emplace_back(io.get_executor(), vantix::Process::Start({"sleep", "30"}));
  int failed = 0;
  for (size_t i = 0; i < running.size(); ++i) {
    running[i].async_wait([i, &failed](boost::system::error_code ec, vantix::RunResult r) {
      std::printf("%zu: %s%s%s", i, r.Describe().c_str(), r.out.empty() ? "" : ", said ",
                  r.out.empty() ? "\n" : r.out.c_str());
      if (ec || (i == 2 ? !r.cancelled : !r.Ok())) ++failed;
    });
  }
  // Enough of the sleeper after a while.
  boost::asio::steady_timer later(io, std::chrono::milliseconds(300));
  later.async_wait([&running](boost::system::error_code) { running[2].cancel(); });
  io.run();
  return failed == 0 ? 0 : 1;
}
