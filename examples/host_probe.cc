// The probes behind mirvel, for programs that want the values themselves.
#include <cstdio>

#include <vantix/host_probe.h>

int main() {
  std::printf("cpu: %s / %s\n", vantix::get_cpu_vendor().c_str(), vantix::get_cpu_brand().c_str());
  vantix::DeviceMap devices;
  const int stopped = vantix::get_disk_id(devices);  // reasons go to stderr
  for (const auto& [name, serial] : devices) std::printf("%s: %s\n", name.c_str(), serial.c_str());
  std::printf("scan %s\n", stopped ? "stopped early" : "complete");

  // Every block device, also those the report's scan leaves out: a virtio
  // disk's serial, the devices after one without a serial.
  const vantix::BlockDeviceList all = vantix::list_block_devices();
  for (const vantix::BlockDevice& d : all.devices) {
    if (!d.error.empty())
      std::printf("%s: %s: %s\n", d.name.c_str(), d.serialFile.c_str(), d.error.c_str());
    else if (!d.serial.empty())  // vda: 1596632135 (serial)
      std::printf("%s: %s (%s)\n", d.name.c_str(), d.serial.c_str(), d.serialFile.c_str());
  }
  if (!all.error.empty()) std::printf("/sys/block: %s\n", all.error.c_str());
  return 0;
}
