// RunOptions' member functions: each sets or reads one field of the data
// the run engine reads (run_options_data.h).
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/run_options_data.h>
#include <vantix/run_options.h>

namespace vantix {

using run_internal::CgroupOptions;
using run_internal::RunOptionsData;

namespace {

// What a RunOptions without data of its own reads: the defaults.
const RunOptionsData& Defaults() {
  // Built at the first call, which the language makes safe between threads, and const from then
  // on, so that every object without data can share it. A reference a getter takes from here
  // outlives the RunOptions it was asked of.
  static const RunOptionsData defaults;
  return defaults;
}

}  // namespace

// Leaves data_ null, which stands for "all defaults" in every member below.
RunOptions::RunOptions() noexcept = default;
// Defined here, where RunOptionsData is a complete type: the header only declares it, and
// unique_ptr cannot delete an incomplete type.
RunOptions::~RunOptions() = default;
// A deep copy, so that a later setter on one object never shows in the other. A source without
// data gives a copy without data, and nothing is allocated.
RunOptions::RunOptions(const RunOptions& other)
    : data_(other.data_ ? std::make_unique<RunOptionsData>(*other.data_) : nullptr) {}
RunOptions& RunOptions::operator=(const RunOptions& other) {
  // Assigning an object to itself keeps its data where it is, so references its getters returned
  // stay valid.
  if (this != &other) {
    // The new copy is complete before the old data is released: if memory runs out here, this
    // object keeps the options it had.
    data_ = other.data_ ? std::make_unique<RunOptionsData>(*other.data_) : nullptr;
  }
  return *this;
}
// The pointer moves and the source is left null, so it reads as the defaults again and can be set
// anew. References into the data stay valid and now belong to the new owner.
RunOptions::RunOptions(RunOptions&& other) noexcept = default;
RunOptions& RunOptions::operator=(RunOptions&& other) noexcept = default;

// Each setter comes through here, so the first one allocates and may throw std::bad_alloc. A
// reference read before that call still points at the shared defaults afterwards: one kept from
// Env() does not see a later AddEnv("A=1").
RunOptionsData& RunOptions::Mutable() {
  if (!data_) data_ = std::make_unique<RunOptionsData>();
  return *data_;
}
// Reading never allocates: without data of its own the object answers from the shared defaults.
const RunOptionsData& RunOptions::Data() const { return data_ ? *data_ : Defaults(); }

RunOptions& RunOptions::SetTimeout(std::chrono::milliseconds limit) {
  // Stored as given, a negative value too; the setters check nothing, and a bad value is refused
  // when a run is planned.
  Mutable().timeout = limit;
  // An lvalue even when the chain began on a temporary: initialising a RunOptions from such a
  // chain copies the data, and a reference bound to it dangles after the statement.
  return *this;
}
std::chrono::milliseconds RunOptions::Timeout() const { return Data().timeout; }
RunOptions& RunOptions::SetKillGrace(std::chrono::milliseconds grace) {
  Mutable().killGrace = grace;
  return *this;
}
std::chrono::milliseconds RunOptions::KillGrace() const { return Data().killGrace; }
RunOptions& RunOptions::SetKillProcessGroup(bool on) {
  Mutable().killProcessGroup = on;
  return *this;
}
bool RunOptions::KillProcessGroup() const { return Data().killProcessGroup; }
RunOptions& RunOptions::SetKillOnCallerExit(bool on) {
  Mutable().killOnCallerExit = on;
  return *this;
}
bool RunOptions::KillOnCallerExit() const { return Data().killOnCallerExit; }

RunOptions& RunOptions::SetInputBytes(std::string bytes) {
  Mutable().input = std::move(bytes);
  return *this;
}
RunOptions& RunOptions::ClearInputBytes() {
  // Unset is not the same as empty: after this InputBytes() has no value, while after
  // SetInputBytes("") it holds an empty string, which is still input given as bytes.
  Mutable().input.reset();
  return *this;
}
const std::optional<std::string>& RunOptions::InputBytes() const { return Data().input; }
RunOptions& RunOptions::SetStdin(Input mode) {
  // Leaves any input bytes in place; the two fields are independent, and whether they agree is
  // judged only when the run is planned.
  Mutable().stdinMode = std::move(mode);
  return *this;
}
const Input& RunOptions::Stdin() const { return Data().stdinMode; }
RunOptions& RunOptions::SetStdout(Output mode) {
  Mutable().stdoutMode = std::move(mode);
  return *this;
}
const Output& RunOptions::Stdout() const { return Data().stdoutMode; }
RunOptions& RunOptions::SetStderr(Output mode) {
  Mutable().stderrMode = std::move(mode);
  return *this;
}
const Output& RunOptions::Stderr() const { return Data().stderrMode; }
RunOptions& RunOptions::SetMaxCapture(size_t bytes) {
  Mutable().maxCapture = bytes;
  return *this;
}
size_t RunOptions::MaxCapture() const { return Data().maxCapture; }
RunOptions& RunOptions::SetOnOutput(OutputHandler handler) {
  Mutable().onOutput = std::move(handler);
  return *this;
}
const RunOptions::OutputHandler& RunOptions::OnOutput() const { return Data().onOutput; }
RunOptions& RunOptions::PassFd(int fd, int as) {
  // Appended without a look at what is there: PassFd(5, 3) and then PassFd(6, 3) keeps both
  // entries, and the start refuses the number given twice.
  Mutable().passFds.push_back({fd, as});
  return *this;
}
RunOptions& RunOptions::SetPassFds(std::vector<PassedFd> fds) {
  // Replaces the whole list, what PassFd added before included; a PassFd after it adds to the new
  // list.
  Mutable().passFds = std::move(fds);
  return *this;
}
const std::vector<PassedFd>& RunOptions::PassFds() const { return Data().passFds; }

RunOptions& RunOptions::SetTerminal(bool on) {
  Mutable().terminal.on = on;
  return *this;
}
// Asked of all the data, not of terminal.on alone, so SetTerminal(false) does not take back a
// terminal that a kTerminal stream asks for.
bool RunOptions::Terminal() const { return run_internal::WantsTerminal(Data()); }
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): rows first, as `stty size` has them
RunOptions& RunOptions::SetTerminalSize(uint16_t rows, uint16_t columns) {
  Mutable().terminal.rows = rows;
  Mutable().terminal.columns = columns;
  return *this;
}
uint16_t RunOptions::TerminalRows() const { return Data().terminal.rows; }
uint16_t RunOptions::TerminalColumns() const { return Data().terminal.columns; }
RunOptions& RunOptions::SetTerminalRaw(bool on) {
  Mutable().terminal.raw = on;
  return *this;
}
bool RunOptions::TerminalRaw() const { return Data().terminal.raw; }
RunOptions& RunOptions::SetTerminalEcho(bool on) {
  Mutable().terminal.echo = on;
  return *this;
}
bool RunOptions::TerminalEcho() const {
  // Worked out at each read, so the order of the setters does not matter: with echo unset, raw
  // false gives true and raw true gives false; after SetTerminalEcho(true) it is true in either
  // mode.
  return Data().terminal.echo.value_or(!Data().terminal.raw);
}

RunOptions& RunOptions::AddEnv(std::string entry) {
  // Entries stay in the order added, and two of the same name are both kept here.
  Mutable().env.push_back(std::move(entry));
  return *this;
}
RunOptions& RunOptions::SetEnv(std::vector<std::string> entries) {
  // Drops what AddEnv gathered before, so call it first when using both.
  Mutable().env = std::move(entries);
  return *this;
}
const std::vector<std::string>& RunOptions::Env() const { return Data().env; }
RunOptions& RunOptions::SetReplaceEnv(bool on) {
  Mutable().replaceEnv = on;
  return *this;
}
bool RunOptions::ReplaceEnv() const { return Data().replaceEnv; }
RunOptions& RunOptions::UnsetEnv(std::string name) {
  Mutable().unsetEnv.push_back(std::move(name));
  return *this;
}
RunOptions& RunOptions::SetUnsetEnv(std::vector<std::string> names) {
  Mutable().unsetEnv = std::move(names);
  return *this;
}
const std::vector<std::string>& RunOptions::UnsetNames() const { return Data().unsetEnv; }
RunOptions& RunOptions::SetWorkDir(std::string dir) {
  Mutable().workDir = std::move(dir);
  return *this;
}
const std::string& RunOptions::WorkDir() const { return Data().workDir; }
RunOptions& RunOptions::SetArg0(std::string arg0) {
  Mutable().arg0 = std::move(arg0);
  return *this;
}
const std::string& RunOptions::Arg0() const { return Data().arg0; }

namespace {

// For the setters: the first to need the cgroup creates its options, and their mere presence is
// the request for one. Constness picks the overload, as Mutable() gives non-const data and Data()
// const.
CgroupOptions& CgroupOf(RunOptionsData& data) {
  if (!data.cgroup) data.cgroup.emplace();
  return *data.cgroup;
}
// For the getters: asking about a cgroup must not request one, so absent options are answered from
// a constant default.
const CgroupOptions& CgroupOf(const RunOptionsData& data) {
  static const CgroupOptions none;
  return data.cgroup ? *data.cgroup : none;
}

}  // namespace

RunOptions& RunOptions::UseCgroup(std::string parent) {
  // Only the parent changes; limits set earlier stay. A second call without an argument puts the
  // parent back to "".
  CgroupOf(Mutable()).parent = std::move(parent);
  return *this;
}
bool RunOptions::UsesCgroup() const { return Data().cgroup.has_value(); }
const std::string& RunOptions::CgroupParent() const { return CgroupOf(Data()).parent; }
RunOptions& RunOptions::SetCgroupMemoryMax(uint64_t bytes) {
  CgroupOf(Mutable()).memoryMax = bytes;
  return *this;
}
std::optional<uint64_t> RunOptions::CgroupMemoryMax() const { return CgroupOf(Data()).memoryMax; }
RunOptions& RunOptions::SetCgroupPidsMax(uint64_t processes) {
  CgroupOf(Mutable()).pidsMax = processes;
  return *this;
}
std::optional<uint64_t> RunOptions::CgroupPidsMax() const { return CgroupOf(Data()).pidsMax; }
RunOptions& RunOptions::SetCgroupEndLeftovers(bool on) {
  // Even with the default value this creates the cgroup options, so UsesCgroup() is true from here
  // on.
  CgroupOf(Mutable()).endLeftovers = on;
  return *this;
}
bool RunOptions::CgroupEndLeftovers() const { return CgroupOf(Data()).endLeftovers; }

RunOptions& RunOptions::SetNewSession(bool on) {
  Mutable().newSession = on;
  return *this;
}
bool RunOptions::NewSession() const { return Data().newSession; }
RunOptions& RunOptions::SetProcessGroup(pid_t group) {
  // Zero is a value of its own here, a new group, so "not set" is told by the empty optional and
  // not by 0.
  Mutable().processGroup = group;
  return *this;
}
std::optional<pid_t> RunOptions::ProcessGroup() const { return Data().processGroup; }
RunOptions& RunOptions::SetUmask(mode_t mask) {
  Mutable().umask = mask;
  return *this;
}
std::optional<mode_t> RunOptions::Umask() const { return Data().umask; }
RunOptions& RunOptions::SetResourceLimit(int resource, uint64_t soft, uint64_t hard) {
  std::vector<ResourceLimit>& limits = Mutable().limits;
  // Removing the earlier entry first keeps at most one per resource. With limits for A and B held,
  // setting A again leaves B, then the new A.
  limits.erase(
      std::remove_if(limits.begin(), limits.end(),
                     [resource](const ResourceLimit& l) { return l.resource == resource; }),
      limits.end());
  limits.push_back({resource, soft, hard});
  return *this;
}
const std::vector<ResourceLimit>& RunOptions::ResourceLimits() const { return Data().limits; }
RunOptions& RunOptions::SetNice(int nice) {
  Mutable().nice = nice;
  return *this;
}
std::optional<int> RunOptions::Nice() const { return Data().nice; }
RunOptions& RunOptions::SetCpuAffinity(std::vector<int> cpus) {
  // An empty list is stored as a set value, not as "unset".
  Mutable().cpus = std::move(cpus);
  return *this;
}
const std::optional<std::vector<int>>& RunOptions::CpuAffinity() const { return Data().cpus; }
RunOptions& RunOptions::SetUser(uid_t uid) {
  // As with the group id, 0 is a real id (root), so callers must test has_value() and not the
  // number.
  Mutable().uid = uid;
  return *this;
}
std::optional<uid_t> RunOptions::User() const { return Data().uid; }
RunOptions& RunOptions::SetGroup(gid_t gid) {
  Mutable().gid = gid;
  return *this;
}
std::optional<gid_t> RunOptions::Group() const { return Data().gid; }
RunOptions& RunOptions::SetSupplementaryGroups(std::vector<gid_t> groups) {
  // An empty list means no supplementary groups at all, which differs from never having called
  // this.
  Mutable().groups = std::move(groups);
  return *this;
}
const std::optional<std::vector<gid_t>>& RunOptions::SupplementaryGroups() const {
  return Data().groups;
}
RunOptions& RunOptions::SetNoNewPrivileges(bool on) {
  Mutable().noNewPrivileges = on;
  return *this;
}
bool RunOptions::NoNewPrivileges() const { return Data().noNewPrivileges; }

}  // namespace vantix
