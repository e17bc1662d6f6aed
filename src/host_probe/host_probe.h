// Host identity probes: the CPU vendor and brand (CPUID), the firmware DMI
// identity line and the serials of block devices (both from /sys).
//
// The probes never fail their caller. A file probe that cannot read its
// file writes one line to standard error and returns an empty value; the
// block-device scan returns 1 with whatever it recorded before it stopped.
// The block-device listing, made for library callers, writes nothing and
// says what went wrong in its result. Only get_file_contents reports
// failure by throwing.
//
// Nothing is cached: every call reads the processor and the files afresh.
// The probes are thread-safe: they share no state.
// All values are byte strings; a value may hold any byte.
//
// CPUID exists only on x86. On any other processor (arm64, say) the CPU
// probes answer as an x86 processor that supports no CPUID leaf would:
// get_cpu_vendor() gives twelve zero bytes and get_cpu_brand() "NA".
#ifndef VANTIX_HOST_PROBE_H
#define VANTIX_HOST_PROBE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <vantix/export.h>

namespace vantix {

// The EBX, EDX and ECX words of CPUID leaf 0, in that order; laid out
// little-endian they spell the vendor identification ("GenuineIntel").
// A plain value: copies may be used by any thread.
struct VANTIX_API CPUVendorID {
  uint32_t ebx;
  uint32_t edx;
  uint32_t ecx;

  // The record's twelve bytes in memory order, untrimmed: spaces and zero
  // bytes stay.
  std::string toString() const;
};

// Block-device name (entry of /sys/block) to its serial, ascending by
// byte-wise comparison of the names: "nvme10n1" < "nvme1n1" < "sda".
using DeviceMap = std::map<std::string, std::string>;

// The vendor identification from CPUID leaf 0: always exactly 12 bytes.
// When the processor reports no basic leaves (highest basic leaf 0), or is
// not an x86 processor, it is twelve zero bytes.
[[nodiscard]] VANTIX_API std::string get_cpu_vendor();

// The processor brand string (leaves 0x80000002..0x80000004), cut at its
// first zero byte, with leading/trailing whitespace removed. "NA" when the
// highest extended leaf is below 0x80000004 or the processor is not x86;
// an all-space brand gives "".
[[nodiscard]] VANTIX_API std::string get_cpu_brand();

// Reads the file at `path` in binary mode. `limit` caps the bytes read;
// 0 means no cap.
//
// The length of the result is the size the file system reports for the
// file (or `limit`, when smaller), even if fewer bytes could be read: the
// unread tail is zero bytes. /sys attributes report 4096 bytes, so they
// come back as their content followed by zero bytes.
//
// Only a regular file has a size. Anything else (a pipe, a directory,
// the files of /proc, which report 0) is read to its end, still at most
// `limit` bytes. The result grows with the bytes read, never by a size
// claimed before reading.
//
// Throws std::runtime_error whose what() is strerror(errno) of the failed
// open or read ("No such file or directory", "Is a directory"). Writes
// nothing to standard error.
[[nodiscard]] VANTIX_API std::string get_file_contents(const char* path, uint64_t limit);

// Trimmed content of /sys/class/dmi/id/modalias, the kernel's one-line DMI
// alias (firmware vendor, version, date; system, board and chassis).
// On failure: "get bios info failed: <reason>\n" on standard error, and "".
[[nodiscard]] VANTIX_API std::string get_bios_info();

// Trimmed content of the serial attribute file at `path` (the file's path,
// not a device name). On failure: "read device serial: <path> failed:
// <reason>\n" on standard error, and "".
[[nodiscard]] VANTIX_API std::string get_device_serial(const std::string& path);

// Scans /sys/block in directory order and stores, for every entry that has
// a "device" link, its trimmed device/serial under the entry's name
// (replacing an older value). Entries without a device link (loop, dm,
// zram) are skipped silently. Entries already in `devices` stay.
//
// Returns 0 when the whole directory was scanned, 1 when it could not be
// opened or the scan stopped early: at a device whose serial is missing,
// unreadable or blank, or whose device path fails stat() with an error
// other than ENOENT. Devices recorded before the stop stay recorded.
// Diagnostics go to standard error:
//   "open sys block: /sys/block failed: [<errno>],<reason>\n"
//   "get device: /sys/block/<name>/device state failed: [<errno>],<reason>\n"
// plus get_device_serial's line for an unreadable serial; a blank serial
// stops the scan without any message.
VANTIX_API int get_disk_id(DeviceMap& devices);

// One entry of /sys/block, as list_block_devices() finds it.
struct BlockDevice {
  // The entry's name: "sda", "nvme0n1", "vda", "loop0".
  std::string name;
  // The trimmed serial; "" when the device has none or it could not be read.
  std::string serial;
  // The file the serial was read from, relative to /sys/block/<name>:
  // "device/serial" (the underlying device's: SCSI, SATA, NVMe, USB...) or
  // "serial" (the block device's own, as virtio disks keep it); the file
  // that could not be read when `error` is set; "" when neither file gave
  // a serial.
  std::string serialFile;
  // Why `serialFile` could not be read ("Permission denied"), or "".
  std::string error;
};

struct BlockDeviceList {
  // Ascending by byte-wise comparison of the names, as DeviceMap.
  std::vector<BlockDevice> devices;
  // Why /sys/block could not be listed whole ("No such file or
  // directory"), or "". `devices` then holds what was listed before.
  std::string error;
};

// Every entry of /sys/block, with or without a device link (loop, dm and
// zram devices are listed, without a serial), with the serial of each:
// the trimmed content of device/serial, or, when that file is missing or
// blank, of serial. A serial file that is there but cannot be read ends
// the search for that device: its `error` says why, and the listing goes
// on with the next device.
//
// Unlike get_disk_id, which fills the report's line, it never stops early,
// reads the serial that virtio disks keep beside the device link, and
// writes nothing to standard error.
[[nodiscard]] VANTIX_API BlockDeviceList list_block_devices();

}  // namespace vantix

#endif  // VANTIX_HOST_PROBE_H
