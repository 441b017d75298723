// The daemon's side of the printer reader: it starts the reader, keeps
// the newest reading the reader handed over, and starts it again when it
// ends.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

/// Starts the reader; `forget` is run in the freshly forked reader to
/// let go of the daemon's own state.
void readings_start(void (*forget)());
/// The newest reading (encoded and checked), or null while there is none.
std::shared_ptr<const std::string> readings_current();
/// True when `pid` was the reader's (it is started again after a pause).
bool readings_reaped(pid_t pid);
/// Let go of in a freshly forked process.
void readings_forget();
/// The daemon's end: the reader is told by its stream closing.
void readings_stop();
