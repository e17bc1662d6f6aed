// The mirvel program end to end: its report and diagnostics on fixture
// trees mounted over /sys. The program cannot be pointed anywhere else, so
// these tests need root.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/host_probe.h>

#include "support/emulation.h"
#include "support/fake_sys.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using vantix_test::FakeSys;
using vantix_test::Outcome;
using vantix_test::RunWithFakeSys;

const char kAlias[] = "dmi:bvnAcme:bvr1.0:bd01/02/2023:svnAcme:pnBox:";

// Runs the program on `sys`. `prepare`, when given, runs in the child just
// before the program starts (to put something else on its standard
// output, say); false from it fails the test.
Outcome RunMirvel(const FakeSys& sys, std::vector<std::string> args, bool merged = false,
                  const std::function<bool()>& prepare = nullptr) {
  return RunWithFakeSys(
      sys,
      [&] {
        if (prepare && !prepare()) return 126;
        std::vector<char*> argv{const_cast<char*>(MIRVEL_PATH)};
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(MIRVEL_PATH, argv.data());
        return 127;
      },
      merged);
}

// The first line as this processor gives it: the value ends at its first
// zero byte, like any value of the report.
std::string CpuLine() {
  const std::string id = get_cpu_vendor() + "-" + get_cpu_brand();
  return "cpu_id:" + std::string(id.c_str()) + "\n";
}

class Mirvel : public testing::Test {
 protected:
  void SetUp() override {
    // Without binfmt_misc a program run under qemu cannot execute another
    // program of its own architecture.
    if (vantix_test::UnderEmulation())
      GTEST_SKIP() << "end-to-end test of the mirvel program: not under user-mode emulation";
    if (!vantix_test::FakeSysUnavailable().empty())
      GTEST_SKIP() << vantix_test::FakeSysUnavailable();
  }
};

TEST_F(Mirvel, FullReportListsDevicesByByteWiseName) {
  FakeSys sys;
  sys.File("class/dmi/id/modalias", std::string(kAlias) + "\n");
  sys.Device("sda", "WD-1\n");
  sys.Device("nvme1n1", "N1\n");
  sys.Device("nvme10n1", "N10\n");
  sys.Device("nvme0n1", " N0 \n");
  sys.Device("mmcblk0", "0xabc\n");
  sys.Dir("block/loop0");

  const Outcome r = RunMirvel(sys, {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, CpuLine() + "bios_info:" + kAlias +
                       "\ndevice_infos:[{\"name\":\"mmcblk0\",\"serial\":\"0xabc\"},"
                       "{\"name\":\"nvme0n1\",\"serial\":\"N0\"},"
                       "{\"name\":\"nvme10n1\",\"serial\":\"N10\"},"
                       "{\"name\":\"nvme1n1\",\"serial\":\"N1\"},"
                       "{\"name\":\"sda\",\"serial\":\"WD-1\"}]\n");
}

TEST_F(Mirvel, OnlyTheExactSingleWordSkipsTheScan) {
  // /sys/block cannot be opened, so a scan shows on standard error.
  FakeSys sys;
  sys.File("class/dmi/id/modalias", kAlias);
  sys.File("block", "");
  const std::string twoLines = CpuLine() + "bios_info:" + kAlias + "\n";
  const std::string scanError = "open sys block: /sys/block failed: [20],Not a directory\n";

  struct Case {
    std::vector<std::string> args;
    bool skipped;
  } cases[] = {
      {{"ignore_scan_blk"}, true},
      {{}, false},
      {{""}, false},
      {{"IGNORE_SCAN_BLK"}, false},
      {{"Ignore_scan_blk"}, false},
      {{"ignore_scan_blk "}, false},
      {{" ignore_scan_blk"}, false},
      {{"ignore_scan_bl"}, false},
      {{"ignore_scan_blkx"}, false},
      {{"ignore_scan_blk", "ignore_scan_blk"}, false},
      {{"ignore_scan_blk", "x"}, false},
      {{"x", "ignore_scan_blk"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    const Outcome r = RunMirvel(sys, c.args);
    EXPECT_EQ(r.exitCode, 0) << shown;
    EXPECT_EQ(r.out, c.skipped ? twoLines : twoLines + "device_infos:[]\n") << shown;
    EXPECT_EQ(r.err, c.skipped ? "" : scanError) << shown;
  }
}

TEST_F(Mirvel, MissingValuesStillGiveTheWholeReportAndStatusZero) {
  struct Case {
    const char* name;
    void (*build)(FakeSys&);
    std::string bios, devices, err;
  } cases[] = {
      {"one device, no comma",
       [](FakeSys& s) {
         s.File("class/dmi/id/modalias", kAlias);
         s.Device("sda", "S1");
       },
       kAlias, "{\"name\":\"sda\",\"serial\":\"S1\"}", ""},
      {"no device links",
       [](FakeSys& s) {
         s.File("class/dmi/id/modalias", kAlias);
         s.Dir("block/loop0");
         s.Dir("block/dm-0");
       },
       kAlias, "", ""},
      {"no modalias", [](FakeSys& s) { s.Device("sda", "S1"); }, "",
       "{\"name\":\"sda\",\"serial\":\"S1\"}", "get bios info failed: No such file or directory\n"},
      {"nothing at all", [](FakeSys&) {}, "", "",
       "get bios info failed: No such file or directory\n"
       "open sys block: /sys/block failed: [2],No such file or directory\n"},
      {"only device has no serial",
       [](FakeSys& s) {
         s.File("class/dmi/id/modalias", kAlias);
         s.Dir("block/vda/device");
       },
       kAlias, "",
       "read device serial: /sys/block/vda/device/serial failed: No such file or directory\n"},
      {"device link loop",
       [](FakeSys& s) {
         s.File("class/dmi/id/modalias", kAlias);
         s.Link("block/sda/device", "../sda/device");
       },
       kAlias, "",
       "get device: /sys/block/sda/device state failed: [40],Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    c.build(sys);
    const Outcome r = RunMirvel(sys, {});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, CpuLine() + "bios_info:" + c.bios + "\ndevice_infos:[" + c.devices + "]\n")
        << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(Mirvel, StoppedScanReportsTheDevicesMetBefore) {
  FakeSys sys;
  sys.File("class/dmi/id/modalias", kAlias);
  for (const char* name : {"sda", "sdb", "sdc", "sdd", "sde"})
    sys.Device(name, std::string("SN-") + name);
  sys.Device("sdc", "\n");  // blank: stops the scan without a message

  DeviceMap before;
  for (const std::string& name : sys.Listing("block")) {
    if (name == "sdc") break;
    before[name] = "SN-" + name;
  }
  std::string entries;
  for (const auto& d : before)
    entries += (entries.empty() ? "" : ",") +
               ("{\"name\":\"" + d.first + "\",\"serial\":\"" + d.second + "\"}");

  const Outcome r = RunMirvel(sys, {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, CpuLine() + "bios_info:" + kAlias + "\ndevice_infos:[" + entries + "]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Mirvel, NamesAndSerialsAreEscapedSoNoDeviceCanBreakTheLine) {
  struct Case {
    std::string name, serial;  // as on disk (the serial is trimmed first)
    std::string shownName, shownSerial;
  } cases[] = {
      {"sda", "plain-SN_0.9 ok\n", "sda", "plain-SN_0.9 ok"},
      {"sdb", "x\"},{\"name\":\"fake\",\"serial\":\"y", "sdb",
       "x\\\"},{\\\"name\\\":\\\"fake\\\",\\\"serial\\\":\\\"y"},
      {"sdc", "back\\slash", "sdc", "back\\\\slash"},
      {"sdd", "a\nb\rc\td\be\ff", "sdd", "a\\nb\\rc\\td\\be\\ff"},
      {"sde", "\x01\x1f\x1b[31m\x7f!", "sde", "\\u0001\\u001f\\u001b[31m\\u007f!"},
      // Valid UTF-8 as it is; other bytes as \u00XX (the next test).
      {"sdf", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "sdf",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"sdh", "x\x80\xfe\xff", "sdh", "x\\u0080\\u00fe\\u00ff"},
      {"sdg", std::string("AB\0CD\n", 6), "sdg", "AB"},
      {"we\"ird\\", "SN", "we\\\"ird\\\\", "SN"},
      {"ctl\x01", "SN", "ctl\\u0001", "SN"},
  };
  FakeSys sys;
  sys.File("class/dmi/id/modalias", kAlias);
  DeviceMap order;  // the report's order is the on-disk names'
  for (const Case& c : cases) {
    sys.Device(c.name, c.serial);
    order[c.name] = "{\"name\":\"" + c.shownName + "\",\"serial\":\"" + c.shownSerial + "\"}";
  }
  std::string entries;
  for (const auto& d : order) entries += (entries.empty() ? "" : ",") + d.second;

  const Outcome r = RunMirvel(sys, {});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, CpuLine() + "bios_info:" + kAlias + "\ndevice_infos:[" + entries + "]\n");
}

// Hex of the bytes, for messages that show every byte.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

// Reads the device line with python3's json module, strictly: the line
// must be UTF-8 and its value a JSON array of objects with a string name
// and serial. Prints "<name hex> <serial hex>" for each, the bytes got
// back by reading the line's bytes as Latin-1, which turns every raw byte
// and every \u00XX into the character of that number; exits 1 on any
// doubt.
const char kJsonCheck[] = R"(
import json, os, sys
line = os.fsencode(sys.argv[1])
prefix = b'device_infos:'
if not line.startswith(prefix) or not line.endswith(b']\n'):
    sys.exit('not a device line: %r' % line)
value = line[len(prefix):-1]
strict = json.loads(value.decode('utf-8'))
raw = json.loads(value.decode('latin-1'))
if not isinstance(strict, list) or len(strict) != len(raw):
    sys.exit('not one array: %r' % strict)
for entry in raw:
    if sorted(entry) != ['name', 'serial'] or not all(isinstance(v, str) for v in entry.values()):
        sys.exit('not a device: %r' % entry)
    print(entry['name'].encode('latin-1').hex(), entry['serial'].encode('latin-1').hex())
)";

// The device line is valid JSON, and gives back the bytes, whatever they
// are: valid UTF-8 of every length, and each way a byte can fail to be it.
TEST_F(Mirvel, DeviceLineIsStrictJsonThatGivesBackEveryByte) {
  const std::string rows[][2] = {
      // name, serial (as read: trimmed, up to a zero byte)
      {"ascii", "WD-1 \"q\" \\ \x01\x7f\t."},
      {"utf8-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\x80\xc3\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"latin1-\xe9t\xe9", "stray \x80 \xbf lead \xc3 end \xe2\x82"},
      {"overlong-\xc0\xaf\xe0\x80\xaf", "\xf0\x80\x80\xaf"},
      {"surrogate-\xed\xa0\x80", "past-max \xf4\x90\x80\x80 \xf5\xff\xfe"},
      {"tail\xc3", "\xf0\x9f\x98"},
  };
  FakeSys sys;
  DeviceMap order;  // the report's order
  for (const auto& row : rows) {
    sys.Device(row[0], row[1]);
    order[row[0]] = row[1];
  }
  std::string expected;
  for (const auto& d : order) expected += Hex(d.first) + " " + Hex(d.second) + "\n";
  const Outcome r = RunMirvel(sys, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const size_t start = r.out.find("device_infos:");
  ASSERT_NE(start, std::string::npos) << r.out;
  const std::string line = r.out.substr(start);  // an argument: no byte is lost

  const Outcome json = vantix_test::RunCaptured(sys, [&line] {
    execlp("python3", "python3", "-c", kJsonCheck, line.c_str(), static_cast<char*>(nullptr));
    std::perror("python3");
    return 127;
  });
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, expected) << json.err;
}

TEST_F(Mirvel, DiagnosticsComeBeforeTheReport) {
  FakeSys sys;
  sys.Device("sda", "S1");
  sys.Dir("block/vdz/device");  // no serial
  const Outcome r = RunMirvel(sys, {}, /*merged=*/true);
  const std::string reportStart = "cpu_id:";
  const size_t report = r.out.find(reportStart);
  ASSERT_NE(report, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("get bios info failed: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read device serial: /sys/block/vdz/device/serial failed: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\n', r.out.rfind("failed: ", report)) + 1, report) << r.out;
}

// Puts fd on standard output; false if that failed.
bool OnStdout(int fd) { return fd >= 0 && (fd == 1 || (dup2(fd, 1) == 1 && close(fd) == 0)); }

// A pipe whose reading end is already closed, on standard output.
bool PipeWithoutReader() {
  int fds[2];
  return pipe(fds) == 0 && close(fds[0]) == 0 && OnStdout(fds[1]);
}

// A report that did not reach its reader is no success: one line on
// standard error and status 1. A program killed by SIGPIPE stays killed.
TEST_F(Mirvel, LostReportIsAWriteErrorWithStatusOne) {
  FakeSys sys;
  sys.File("class/dmi/id/modalias", kAlias);
  sys.Device("sda", "S1");
  const auto writeError = [](int err) {
    return std::string("mirvel: write error: ") + std::strerror(err) + "\n";
  };
  struct Case {
    const char* what;
    bool (*prepare)();
    int exitCode, signal;
    std::string err;
  } cases[] = {
      {"a full device", [] { return OnStdout(open("/dev/full", O_WRONLY | O_CLOEXEC)); }, 1, 0,
       writeError(ENOSPC)},
      {"closed", [] { return close(1) == 0; }, 1, 0, writeError(EBADF)},
      {"a pipe without reader, SIGPIPE ignored",
       [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR && PipeWithoutReader(); }, 1, 0,
       writeError(EPIPE)},
      {"a full non-blocking pipe",
       [] {
         int fds[2];
         if (pipe2(fds, O_NONBLOCK) != 0) return false;
         const std::string chunk(4096, 'x');
         while (write(fds[1], chunk.data(), chunk.size()) > 0) {
         }
         return errno == EAGAIN && OnStdout(fds[1]);  // the reading end stays open
       },
       1, 0, writeError(EAGAIN)},
      // The late write error that NFS reports only when the file is closed.
      {"closing it fails",
       [] { return vantix_test::FailSystemCall(SYS_close, EIO, STDOUT_FILENO); }, 1, 0,
       writeError(EIO)},
      {"a pipe without reader, SIGPIPE by default",
       [] { return signal(SIGPIPE, SIG_DFL) != SIG_ERR && PipeWithoutReader(); }, -1, SIGPIPE, ""},
  };
  for (const Case& c : cases) {
    const Outcome r = RunMirvel(sys, {}, false, c.prepare);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.signal, c.signal) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

}  // namespace
}  // namespace vantix
