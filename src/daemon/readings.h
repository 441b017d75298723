// The daemon's side of the printer reader: it starts the reader, keeps
// the newest reading the reader handed over, and starts it again when it
// ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

/// Starts the reader; `forget` is run in the freshly forked reader to
/// let go of the daemon's own state.
void readings_start(void (*forget)());
/// The newest reading (encoded and checked; null while there is none) and
/// its generation, counted from 1.
struct held_reading {
    std::shared_ptr<const std::string> bytes;
    uint64_t generation = 0;
};
held_reading readings_current();
/// A client process asks which reading is current. `answer` (set once) is
/// called with the current generation once the reader has looked for
/// printer events after this call, with 0 when it has no current reading
/// or there is no reader to ask (then at once).
void readings_set_sync_answer(void (*answer)(pid_t pid, uint64_t generation));
void readings_sync(pid_t pid);
/// Each new reading is handed on with `news` (set once): its encoded
/// bytes and its generation.
void readings_set_news(void (*news)(const std::string &bytes, uint64_t generation));
/// True when `pid` was the reader's (it is started again after a pause).
bool readings_reaped(pid_t pid);
/// A child process was stopped (`stopped`) or continued; when it is the
/// reader, client processes asking meanwhile are told at once that no
/// reading is known to be current.
void readings_paused(pid_t pid, bool stopped);
/// Let go of in a freshly forked process.
void readings_forget();
/// The daemon's end: the reader is told by its stream closing.
void readings_stop();
