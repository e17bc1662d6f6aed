// The probes behind mirvel, for programs that want the values themselves.
#include <cstdio>

#include <vantix/host_probe.h>

int main() {
  std::printf("cpu: %s / %s\n", vantix::get_cpu_vendor().c_str(), vantix::get_cpu_brand().c_str());
  vantix::DeviceMap devices;
  const int stopped = vantix::get_disk_id(devices);  // reasons go to stderr
  for (const auto& [name, serial] : devices) std::printf("%s: %s\n", name.c_str(), serial.c_str());
  std::printf("scan %s\n", stopped ? "stopped early" : "complete");
  return 0;
}
