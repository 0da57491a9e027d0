// Umbrella header of quorvex.
#pragma once

#include <quorvex/types.h>
#include <quorvex/runner.h>
#include <quorvex/builder.h>
#include <quorvex/describe.h>
#include <quorvex/stream.h>
#include <quorvex/metadata.h>
#if __has_include(<quorvex/pwl.h>)
#include <quorvex/pwl.h>
#endif
