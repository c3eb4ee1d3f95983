// Standard streams of a windowed process: a process started without some of
// them (no console, closed descriptors) gets the null device in their place,
// so that writing to standard output or error never fails. Streams the
// process did receive are left as they are.
#pragma once

namespace platform {

// Input is opened for reading, output and error for writing. Call once, at
// start-up, before anything writes to the streams.
void attach_missing_std_streams();

}  // namespace platform
