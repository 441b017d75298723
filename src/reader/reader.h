// The daemon's printer reader: a process of its own that reads the
// scheduler's printers for every client process, keeps that reading
// current with the scheduler's printer events and device events, and
// hands each new reading to the daemon.
//
// Frames on the stream between the daemon and the reader, integers in host
// byte order:
//
//   0  u8  kind    FRAME_*
//   1  u32 length  of the payload that follows
//   5              the payload
//
// Reader to daemon: READING (an encoded reading), SYNCED (u32 round, u8 1
// when the reading handed over last is current, 0 when it is not: the
// last scan was incomplete). Daemon to reader: SYNC (u32 round): look for
// printer events now, scan at once if any came (or a rescan was waiting),
// then answer SYNCED with this round, after the reading the scan made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

/// The name the reader runs under (its process name).
constexpr char READER_PROCESS_NAME[] = "zozerode-scan";
/// The system account it runs as when started by root (the package makes it).
constexpr char READER_USER[] = "zozerode-reader";
namespace frame_at {
constexpr size_t kind = 0, length = 1, payload = 5;
} // namespace frame_at
constexpr uint8_t FRAME_READING = 'R', FRAME_SYNCED = 'S', FRAME_SYNC = 'Q';
constexpr size_t SYNC_PAYLOAD = 4, SYNCED_PAYLOAD = 5;

inline std::string encode_frame(uint8_t kind, std::string_view payload)
{
    std::string out(frame_at::payload, '\0');
    out[frame_at::kind] = static_cast<char>(kind);
    const auto length = static_cast<uint32_t>(payload.size());
    std::memcpy(out.data() + frame_at::length, &length, sizeof length);
    out.append(payload);
    return out;
}

/// Sets up a freshly forked reader reporting on `fd` (owned from here
/// on); the process's event loop is broken when it cannot read.
void reader_process_start(int fd);
/// The end of the reader, after its loop.
void reader_process_end();
