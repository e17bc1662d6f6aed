// Umbrella header: the whole public interface of the vantix library, but
// for <vantix/process_asio.h>, which needs the Boost.Asio headers and is
// included by the programs that bring them.
#ifndef VANTIX_VANTIX_H
#define VANTIX_VANTIX_H

#include <vantix/buffer.h>
#include <vantix/error_base.h>
#include <vantix/error_code.h>
#include <vantix/exec_cmd.h>
#include <vantix/export.h>
#include <vantix/host_probe.h>
#include <vantix/pipeline.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>
#include <vantix/run_options.h>
#include <vantix/str_utils.h>
#include <vantix/string_sprintf.h>
#include <vantix/version.h>

#endif  // VANTIX_VANTIX_H
