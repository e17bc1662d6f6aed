// mirvel: prints the host identity report.
//
//   cpu_id:<vendor>-<brand>
//   bios_info:<DMI modalias>
//   device_infos:[{"name":"<dev>","serial":"<serial>"},...]
//
// The probes do all the reading and write their own diagnostics to
// standard error; this program only formats. Every probe has finished
// before the first byte of the report, so diagnostics come first.
//
// Exit status 0, also when probes failed; 1 when the report could not be
// written whole ("mirvel: write error: <reason>" on standard error).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <vantix/host_probe.h>

namespace {

// Length of the UTF-8 sequence that starts at `p`, or 0 when the bytes
// there are not one that RFC 3629 allows (an overlong form, a surrogate, a
// value past U+10FFFF, a stray or missing continuation byte). `p` points
// into a C string, and the zero byte at its end is never a continuation
// byte, so no byte past the end is read.
size_t Utf8SequenceLength(const unsigned char* p) {
  const unsigned char lead = p[0];
  unsigned char low = 0x80;   // the range of the second byte, which is
  unsigned char high = 0xbf;  // narrower after some lead bytes
  size_t length;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong forms
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return length;
}

// Serials are whatever a device reports (a USB stick may say anything),
// so the line is kept valid JSON whatever the bytes: those that could end
// the string or break the line are escaped the JSON way, valid UTF-8 is
// written as it is, and every other byte as \u00XX with its own value.
// The characters U+0080 to U+00FF are valid UTF-8, so they are written as
// their bytes, never as such an escape: in the line, \u0080 to \u00ff
// always stand for one byte that is not UTF-8, and the bytes can be
// recovered exactly.
void AppendJsonEscaped(std::string& out, const char* value) {
  // A table of its own: mirvel links the probes alone, and the library's
  // (<vantix/internal/hex_digits.h>) is seen only inside the library.
  static const char kHex[] = "0123456789abcdef";
  const auto appendEscaped = [&out](unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  for (const char* p = value; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        // Control bytes, and bytes that do not start valid UTF-8: escaped.
        const size_t length = c < 0x20 || c == 0x7f
                                  ? 0
                                  : Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p));
        if (length == 0) {
          appendEscaped(c);
        } else {
          out.append(p, length);
          p += length - 1;
        }
      }
    }
  }
}

// Hands the report to standard output and closes it. Returns 0, or the
// errno of the first failure: a script that stores the report must not
// take a lost or cut one (a full disk, a closed descriptor, a reader gone
// while SIGPIPE is ignored, a full non-blocking pipe) for a good one.
int WriteReport(const std::string& report) {
  int err = 0;
  errno = 0;
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size()) err = errno;
  if (std::fflush(stdout) != 0 && err == 0) err = errno;
  if (std::ferror(stdout) && err == 0) err = errno != 0 ? errno : EIO;
  if (std::fclose(stdout) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  const bool skipScan = argc == 2 && std::strcmp(argv[1], "ignore_scan_blk") == 0;

  const std::string brand = vantix::get_cpu_brand();
  const std::string cpuId = vantix::get_cpu_vendor() + "-" + brand;
  const std::string bios = vantix::get_bios_info();
  vantix::DeviceMap devices;
  if (!skipScan) vantix::get_disk_id(devices);  // a partial scan is still reported

  // Each value is taken as a C string: it ends at its first zero byte.
  std::string report;
  report += "cpu_id:";
  report += cpuId.c_str();
  report += "\nbios_info:";
  report += bios.c_str();
  report += '\n';
  if (!skipScan) {
    report += "device_infos:[";
    const char* sep = "";
    for (const auto& dev : devices) {
      report += sep;
      report += "{\"name\":\"";
      AppendJsonEscaped(report, dev.first.c_str());
      report += "\",\"serial\":\"";
      AppendJsonEscaped(report, dev.second.c_str());
      report += "\"}";
      sep = ",";
    }
    report += "]\n";
  }
  if (const int err = WriteReport(report)) {
    std::fprintf(stderr, "mirvel: write error: %s\n", std::strerror(err));
    return 1;
  }
  return 0;
}
