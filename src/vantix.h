// Umbrella header: the whole public interface of the vantix library.
#ifndef VANTIX_VANTIX_H
#define VANTIX_VANTIX_H

#include <vantix/version.h>
#include <vantix/export.h>
#include <vantix/error_base.h>
#include <vantix/string_sprintf.h>
#include <vantix/str_utils.h>
#include <vantix/buffer.h>
#include <vantix/proc_stat.h>
#include <vantix/popen_cmd.h>
#include <vantix/exec_cmd.h>
#include <vantix/host_probe.h>

#endif  // VANTIX_VANTIX_H
