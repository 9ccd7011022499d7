// Writes to standard output and standard error that either succeed or throw
// OutputError, so a closed pipe or a full disk ends the run with a report
// instead of passing silently.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brain {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard error is unbuffered, so each call reaches the stream at once and in
// order with the engine's own lines. Throws as well when an earlier write to
// it, by anybody, failed: a run that lost a line does not go on as if whole.
void write_stderr(std::string_view text);

// Throws OutputError when an earlier write to standard error failed; for the
// engine's status lines, which it writes unchecked.
void check_stderr();

// Into the standard output buffer; the caller decides when to flush.
void write_stdout(std::string_view text);

// Flushes standard output; false when that fails.
bool flush_stdout();

// Flushes standard output; throws OutputError when that fails or when any
// earlier write or flush of it failed, passing failures included.
void flush_stdout_checked();

// The failure report: written even when standard error failed before, since a
// passing failure may leave it writable again.
void report_stderr(std::string_view text);

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brain
