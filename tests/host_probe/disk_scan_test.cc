// The /sys probes against fixture trees, through the probes' root seam.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/host_probe.h>

#include "support/fake_sys.h"
#include "support/process_util.h"

namespace vantix {
namespace {

using vantix_test::FakeSys;
using vantix_test::Outcome;
using vantix_test::RunCaptured;
using vantix_test::SysRootScope;

// The fixture's root written as /sys, so that messages read as on a real
// system while the whole path is still checked.
std::string AsSys(const FakeSys& sys, std::string text) {
  for (size_t at = text.find(sys.Root()); at != std::string::npos;
       at = text.find(sys.Root(), at + 4))
    text.replace(at, sys.Root().size(), "/sys");
  return text;
}

// Runs `probe` on the fixture with standard error captured.
Outcome Probe(const FakeSys& sys, const std::function<std::string()>& probe) {
  SysRootScope scope(sys);
  Outcome r;
  testing::internal::CaptureStderr();
  r.out = probe();
  r.err = AsSys(sys, testing::internal::GetCapturedStderr());
  r.exitCode = 0;
  return r;
}

// The scan's result and map as one text: "<rc>\n" then "name=serial\n" each.
std::string Describe(int rc, const DeviceMap& devices) {
  std::string text = std::to_string(rc) + "\n";
  for (const auto& d : devices) text += d.first + "=" + d.second + "\n";
  return text;
}

// Runs get_disk_id on `start` under `sys`; out holds Describe()'s text.
Outcome Scan(const FakeSys& sys, const DeviceMap& start = {}) {
  return Probe(sys, [&] {
    DeviceMap devices = start;
    const int rc = get_disk_id(devices);
    return Describe(rc, devices);
  });
}

TEST(SysProbe, ScanRecordsTrimmedSerialsAndSkipsDevicesWithoutALink) {
  FakeSys sys;
  sys.Device("sda", " WD-WCC4N1234567 \n");
  sys.Device("nvme0n1", "S4EMNX0N123456");
  sys.Device("nvme10n1", "\tSN-10\n");
  sys.Device("mmcblk0", "0x1234abcd\n");
  sys.Dir("block/loop0");                             // no device link
  sys.Link("block/dm-0", "../devices/virtual/dm-0");  // a link to nothing
  // Laid out as sysfs does it: block/vda and its device are both links.
  sys.File("devices/pci0000:00/virtio1/serial", "VIRTIO-SN\n");
  sys.Link("devices/pci0000:00/virtio1/block/vda/device", "../../../virtio1");
  sys.Link("block/vda", "../devices/pci0000:00/virtio1/block/vda");

  const Outcome r = Scan(sys);
  EXPECT_EQ(r.out,
            "0\nmmcblk0=0x1234abcd\nnvme0n1=S4EMNX0N123456\nnvme10n1=SN-10\n"
            "sda=WD-WCC4N1234567\nvda=VIRTIO-SN\n");
  EXPECT_EQ(r.err, "");
}

TEST(SysProbe, ScanWithNothingToRecord) {
  struct Case {
    const char* name;
    void (*build)(FakeSys&);
  } cases[] = {
      {"empty /sys/block", [](FakeSys& s) { s.Dir("block"); }},
      {"no device links",
       [](FakeSys& s) {
         s.Dir("block/loop0");
         s.Dir("block/zram0");
         s.File("block/ram0/size", "0\n");
       }},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    c.build(sys);
    const Outcome r = Scan(sys);
    EXPECT_EQ(r.out, "0\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(SysProbe, ScanStopsAtTheFirstDeviceWithoutAUsableSerial) {
  struct Case {
    const char* name;
    void (*bad)(FakeSys&);  // builds block/bad
    std::string message;
  } cases[] = {
      {"no serial attribute", [](FakeSys& s) { s.Dir("block/bad/device"); },
       "read device serial: /sys/block/bad/device/serial failed: No such file or directory\n"},
      {"blank serial", [](FakeSys& s) { s.Device("bad", " \n"); }, ""},
      {"empty serial", [](FakeSys& s) { s.File("block/bad/device/serial", ""); }, ""},
      {"device link loop", [](FakeSys& s) { s.Link("block/bad/device", "device"); },
       "get device: /sys/block/bad/device state failed: [40],Too many levels of symbolic links\n"},
      {"device path below a file", [](FakeSys& s) { s.File("block/bad", "x"); },
       "get device: /sys/block/bad/device state failed: [20],Not a directory\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    for (const char* good : {"sda", "sdb", "sdc", "sdd"})
      sys.Device(good, std::string("SN-") + good);
    c.bad(sys);

    // Which devices come before the bad one depends on the directory order.
    DeviceMap before;
    for (const std::string& name : sys.Listing("block")) {
      if (name == "bad") break;
      before[name] = "SN-" + name;
    }
    const Outcome r = Scan(sys);
    EXPECT_EQ(r.out, Describe(1, before)) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
}

TEST(SysProbe, ScanThatCannotOpenSysBlockLeavesTheMapAlone) {
  struct Case {
    const char* name;
    void (*build)(FakeSys&);
    std::string message;
  } cases[] = {
      {"missing", [](FakeSys&) {},
       "open sys block: /sys/block failed: [2],No such file or directory\n"},
      {"a regular file", [](FakeSys& s) { s.File("block", "x"); },
       "open sys block: /sys/block failed: [20],Not a directory\n"},
      {"a link loop", [](FakeSys& s) { s.Link("block", "block"); },
       "open sys block: /sys/block failed: [40],Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    c.build(sys);
    const Outcome r = Scan(sys, {{"kept", "old"}});
    EXPECT_EQ(r.out, "1\nkept=old\n") << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
}

// Attributes that the reader may not read: one line each, empty values.
// Root's capabilities pass every permission check, so the probes run in a
// child that gives those up first.
TEST(SysProbe, UnreadableAttributesGiveTheirMessageAndEmptyValues) {
  FakeSys sys;
  sys.File("class/dmi/id/modalias", "dmi:bvnAcme:\n");
  sys.Device("sda", "SN-A");
  sys.Device("sdb", "SN-B");
  ASSERT_EQ(chmod((sys.Root() + "/class/dmi/id/modalias").c_str(), 0), 0);
  ASSERT_EQ(chmod((sys.Root() + "/block/sdb/device/serial").c_str(), 0), 0);
  SysRootScope scope(sys);
  Outcome r = RunCaptured(sys, [] {
    if (!vantix_test::DropPermissionOverrides()) return 10;
    const std::string bios = get_bios_info();
    DeviceMap devices;
    const int rc = get_disk_id(devices);
    std::printf("bios=[%s] rc=%d devices=%zu\n", bios.c_str(), rc, devices.size());
    return 0;
  });
  r.err = AsSys(sys, r.err);
  EXPECT_EQ(r.exitCode, 0);
  // sda is recorded only when the directory lists it before sdb.
  const std::vector<std::string> order = sys.Listing("block");
  const bool sdaFirst = order.front() == "sda";
  EXPECT_EQ(r.out, std::string("bios=[] rc=1 devices=") + (sdaFirst ? "1" : "0") + "\n");
  EXPECT_EQ(r.err,
            "get bios info failed: Permission denied\n"
            "read device serial: /sys/block/sdb/device/serial failed: Permission denied\n");
}

TEST(SysProbe, ScanKeepsCallersEntriesAndReplacesDevicesFoundAgain) {
  FakeSys sys;
  sys.Device("sda", "NEW-A\n");
  sys.Device("sdb", "NEW-B\n");
  const Outcome r = Scan(sys, {{"sda", "OLD-A"}, {"usb9", "OLD-U"}});
  EXPECT_EQ(r.out, "0\nsda=NEW-A\nsdb=NEW-B\nusb9=OLD-U\n");
  EXPECT_EQ(r.err, "");
}

// The listing as one text: "<error>\n" then "name|serial|serialFile|error\n"
// for each device, in the listing's order.
std::string Describe(const BlockDeviceList& list) {
  std::string text = list.error + "\n";
  for (const BlockDevice& d : list.devices)
    text += d.name + "|" + d.serial + "|" + d.serialFile + "|" + d.error + "\n";
  return text;
}

Outcome List(const FakeSys& sys) {
  return Probe(sys, [] { return Describe(list_block_devices()); });
}

TEST(BlockDeviceList, EveryDeviceWithTheSerialOfEitherFileInByteWiseOrder) {
  FakeSys sys;
  sys.Device("sda", " WD-WCC4N1234567 \n");  // the device's serial, as the report reads it
  // A virtio disk as sysfs lays it out: block/vda and its device are both
  // links, the serial is the block device's own attribute.
  sys.Dir("devices/pci0000:00/virtio1");
  sys.File("devices/pci0000:00/virtio1/block/vda/serial", "VIRTIO-SN\n");
  sys.Link("devices/pci0000:00/virtio1/block/vda/device", "../../../virtio1");
  sys.Link("block/vda", "../devices/pci0000:00/virtio1/block/vda");
  sys.Device("sdb", "DEVICE-SN");  // both files: device/serial is read first
  sys.File("block/sdb/serial", "BLOCK-SN");
  sys.Device("sdc", " \n");  // blank device/serial: the other file is read
  sys.File("block/sdc/serial", "BLOCK-C\n");
  sys.Dir("block/nvme1n1/device");  // a device link, but no serial anywhere
  sys.Device("nvme10n1", "N10");
  sys.Dir("block/loop0");                             // no device link, no serial
  sys.Link("block/dm-0", "../devices/virtual/dm-0");  // a link to nothing
  sys.File("block/\xe9t\xe9/device/serial", "HIGH");  // sorts after every ASCII name

  const Outcome r = List(sys);
  EXPECT_EQ(r.out,
            "\n"
            "dm-0|||\n"
            "loop0|||\n"
            "nvme10n1|N10|device/serial|\n"
            "nvme1n1|||\n"
            "sda|WD-WCC4N1234567|device/serial|\n"
            "sdb|DEVICE-SN|device/serial|\n"
            "sdc|BLOCK-C|serial|\n"
            "vda|VIRTIO-SN|serial|\n"
            "\xe9t\xe9|HIGH|device/serial|\n");
  EXPECT_EQ(r.err, "");
}

TEST(BlockDeviceList, SerialFilesThatCannotBeReadAreToldPerDevice) {
  struct Case {
    const char* name;
    void (*build)(FakeSys&);  // builds block/bad
    std::string shown;
  } cases[] = {
      {"device/serial a directory", [](FakeSys& s) { s.Dir("block/bad/device/serial"); },
       "bad||device/serial|Is a directory\n"},
      {"serial a directory", [](FakeSys& s) { s.Dir("block/bad/serial"); },
       "bad||serial|Is a directory\n"},
      {"device link loop", [](FakeSys& s) { s.Link("block/bad/device", "device"); },
       "bad||device/serial|Too many levels of symbolic links\n"},
      {"entry a regular file", [](FakeSys& s) { s.File("block/bad", "x"); }, "bad|||\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    sys.Device("after", "SN-AFTER");  // listed whatever happened before it
    c.build(sys);
    const Outcome r = List(sys);
    EXPECT_EQ(r.out, "\nafter|SN-AFTER|device/serial|\n" + c.shown) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Root's capabilities pass every permission check, so the listing runs in
// a child that gives those up first.
TEST(BlockDeviceList, UnreadableSerialIsToldAndTheOtherFileIsNotTried) {
  FakeSys sys;
  sys.Device("sda", "SN-A");
  sys.File("block/sda/serial", "NOT-READ");
  ASSERT_EQ(chmod((sys.Root() + "/block/sda/device/serial").c_str(), 0), 0);
  SysRootScope scope(sys);
  const Outcome r = RunCaptured(sys, [] {
    if (!vantix_test::DropPermissionOverrides()) return 10;
    std::printf("%s", Describe(list_block_devices()).c_str());
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\nsda||device/serial|Permission denied\n");
  EXPECT_EQ(r.err, "");
}

TEST(BlockDeviceList, SysBlockThatCannotBeListedGivesItsReason) {
  struct Case {
    const char* name;
    void (*build)(FakeSys&);
    std::string out;
  } cases[] = {
      {"missing", [](FakeSys&) {}, "No such file or directory\n"},
      {"a regular file", [](FakeSys& s) { s.File("block", "x"); }, "Not a directory\n"},
      {"empty", [](FakeSys& s) { s.Dir("block"); }, "\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    c.build(sys);
    const Outcome r = List(sys);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(SysProbe, BiosInfoIsTheTrimmedModalias) {
  const std::string alias =
      "dmi:bvnSeaBIOS:bvr1.16.2:bd04/01/2014:svnQEMU:pnStandardPC:cvnQEMU:ct1:";
  struct Case {
    const char* name;
    void (*build)(FakeSys&, const std::string&);
    std::string out, err;
  } cases[] = {
      {"sysfs attribute",
       [](FakeSys& s, const std::string& a) {
         s.File("class/dmi/id/modalias", a + "\n" + std::string(4096 - a.size() - 1, '\0'));
       },
       alias, ""},
      {"surrounding whitespace",
       [](FakeSys& s, const std::string& a) {
         s.File("class/dmi/id/modalias", "  " + a + " \r\n");
       },
       alias, ""},
      {"missing", [](FakeSys& s, const std::string&) { s.Dir("class/dmi/id"); }, "",
       "get bios info failed: No such file or directory\n"},
      {"no dmi at all", [](FakeSys&, const std::string&) {}, "",
       "get bios info failed: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    FakeSys sys;
    c.build(sys, alias);
    const Outcome r = Probe(sys, get_bios_info);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// The open flags of each descriptor of this process that refers to `path`.
std::vector<unsigned> FlagsOfDescriptorsTo(const std::string& path) {
  std::vector<unsigned> flags;
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) == nullptr) return flags;
  for (const auto& fd : vantix_test::OpenFds()) {
    if (fd.second != real) continue;
    const long fdFlags = vantix_test::FdFlags(fd.first);
    if (fdFlags >= 0) flags.push_back(static_cast<unsigned>(fdFlags));
  }
  return flags;
}

// A command that another thread starts while a probe reads must not
// inherit the probe's descriptors. A fifo as the serial holds the scan
// open on both its directory stream and the attribute while they are
// looked at.
TEST(SysProbe, DescriptorsTheProbesHoldAreCloseOnExec) {
  FakeSys sys;
  sys.Dir("block/sda/device");
  const std::string fifo = sys.Root() + "/block/sda/device/serial";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  SysRootScope scope(sys);

  int rc = -1;
  DeviceMap devices;
  std::thread scan([&] { rc = get_disk_id(devices); });
  // The write end opens once the scan waits on the read end; a scan that
  // never gets there fails the test instead of hanging it.
  int writer = -1;
  for (int tries = 0; tries < 2000 && writer < 0; ++tries) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) usleep(1000);
  }
  if (writer < 0) {
    scan.join();
    FAIL() << "the scan never opened the serial: rc " << rc;
  }

  std::vector<unsigned> dirFlags, serialFlags;
  for (int tries = 0; tries < 2000 && serialFlags.size() < 2; ++tries) {
    dirFlags = FlagsOfDescriptorsTo(sys.Root() + "/block");
    serialFlags = FlagsOfDescriptorsTo(fifo);  // the writer's end and the scan's
    if (serialFlags.size() < 2) usleep(1000);
  }
  ASSERT_EQ(write(writer, "SN-1\n", 5), 5);
  close(writer);
  scan.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(devices, (DeviceMap{{"sda", "SN-1"}}));

  ASSERT_EQ(dirFlags.size(), 1u);
  EXPECT_TRUE(dirFlags[0] & O_CLOEXEC) << "directory stream, flags " << std::oct << dirFlags[0];
  ASSERT_EQ(serialFlags.size(), 2u);
  const unsigned reader =
      (serialFlags[0] & O_ACCMODE) == O_RDONLY ? serialFlags[0] : serialFlags[1];
  EXPECT_EQ(reader & O_ACCMODE, unsigned{O_RDONLY});
  EXPECT_TRUE(reader & O_CLOEXEC) << "attribute, flags " << std::oct << reader;
}

}  // namespace
}  // namespace vantix
