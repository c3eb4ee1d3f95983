// Standard streams of a windowed process: a process started without some of
// them (no console, closed descriptors) gets the null device in their place,
// so that writing to standard output or error never fails. Streams the
// process did receive are left as they are. A stream whose reader has gone
// makes its writes fail; it never ends the process.
#pragma once

namespace platform {

// Input is opened for reading, output and error for writing. Call once, at
// start-up, before anything writes to the streams.
void attach_missing_std_streams();

// A write to a pipe or socket whose reader has gone fails with an error
// instead of ending the process (POSIX raises SIGPIPE for it; this ignores
// that signal process-wide). Call once, at start-up, before other threads.
void ignore_broken_pipes();

}  // namespace platform
