// Throw-site helpers. The source path and line recorded in a RuntimeException
// are part of the error text contract: they name the unit ("runner/runtime",
// "runner/ops/conv1d", ...) and a fixed line, not __FILE__/__LINE__, so that a
// message stays the same when the code around it moves.
#pragma once

#include <quorvex/types.h>

// throw QV_RUNTIME_ERROR("runner/runtime", 320) << "tensor [" << name << "]: " << "not exists";
#define QV_RUNTIME_ERROR(site_file, site_line) ::quorvex::RuntimeException((site_file), (site_line), "")

// Device access and PWL design errors: "[RAVIverer] in function <signature>: " + text.
#define QV_PWL_ERROR(site_file, site_line)                                                   \
  (::quorvex::pwl::RuntimeException((site_file), (site_line), "")                            \
   << "[RAVIverer] in function " << static_cast<const char*>(__PRETTY_FUNCTION__) << ": ")
