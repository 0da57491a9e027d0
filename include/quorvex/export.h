// Symbol export for the public API. The libraries are built with hidden
// visibility; only what the public headers mark with these macros is
// exported, so internal symbols never become link-time API.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEX_API __attribute__((visibility("default")))
#else
#define QUORVEX_API
#endif

// The ONNX importer is its own shared library with its own export set.
#define QUORVEX_ONNX_API QUORVEX_API
