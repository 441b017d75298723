// The daemon's printer reader: a process of its own that reads the
// scheduler's printers for every client process, keeps that reading
// current with the scheduler's printer events and device events, and
// hands each new reading to the daemon.
//
// On its stream to the daemon each reading goes as a u32 length in host
// byte order and that many bytes of the encoded reading.
#pragma once

#include <cstddef>

/// The name the reader runs under (its process name).
constexpr char READER_PROCESS_NAME[] = "zozerode-scan";
constexpr size_t READING_LENGTH_BYTES = 4;

/// Sets up a freshly forked reader reporting on `fd` (owned from here
/// on); the process's event loop is broken when it cannot read.
void reader_process_start(int fd);
/// The end of the reader, after its loop.
void reader_process_end();
