// The recording decorator over platform/backend.h: with OXAUSB_TRACE set to
// an absolute path when the library loads, every call of platform/backend.h
// that the library makes is written to that file (trace/trace_format.h,
// docs/trace-format.md). Off, each call costs one predictable branch more.
#pragma once

#include <string>

namespace platform::recording {

// Starts recording to `path` (what OXAUSB_TRACE does at load), ending any
// recording before. A relative path or a file that cannot be created is
// refused with one line on standard error; false then. For tests, which call
// it while no other thread makes platform calls.
bool Start(const std::string& path);

// Ends the recording (the file is complete up to the last call). Same rule.
void Stop();

// Writes out the records that wait for the writer thread (which does so at
// least four times a second), so that the file holds every call that has
// returned. For tests.
void Flush();

bool Active();

} // namespace platform::recording
