#pragma once

namespace qktools {

/// Standard output whose failure is never silent. A write that fails (a full disk, a reader that
/// went away, a closed descriptor) is remembered with its reason, so the program can say so and
/// end instead of reporting a success nobody saw.
///
/// Call once at the start of main, before anything is printed: it makes standard output a
/// line-buffered stream that writes to descriptor 1 and records the first error, and holds a closed
/// descriptor 0, 1 or 2 with /dev/null opened read-only, so that no file opened later becomes the
/// program's output and a write to a closed output still fails (EBADF). pcPrefix starts the one
/// line of StdoutFailed ("[ERROR]: ", "qksim: ", ...); it must outlive the process.
void WatchStdout(const char* pcPrefix) noexcept;

/// Flushes standard output. @return false while every write so far succeeded; true after a
/// failure, which is said once on standard error: the prefix, "cannot write to standard output: "
/// and the reason.
///
/// A write blocked by a reader that takes nothing (a pipe or socket full) is given up once a stop
/// signal was taken, and so is everything written after it: that is no failure (false; the stop's
/// status is kept), and the next call says it once ("output not written: the run stopped while
/// standard output's reader took nothing; N bytes were not written").
bool StdoutFailed() noexcept;

} // namespace qktools
