// The daemon's files of its client processes, one each, in a folder of
// its own: whose the process is, the scheduler it prints on and the CUPS
// jobs it has open, so that a daemon started again finds them.
#pragma once

#include "channel.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Where and as whom a client process printed: what a cancel after it
// needs.
struct owner {
    peer_identity who;
    std::string server;
    int port = 0;
};

/// A record file holds at most this many bytes, a line at most this many
/// (without its newline), and at most this many jobs.
constexpr size_t RECORD_MAX_BYTES = size_t{1} << 20;
constexpr size_t RECORD_LINE_MAX = 8192;
constexpr size_t RECORD_MAX_JOBS = 65536;

/// What a record file says.
struct client_record {
    pid_t pid = 0;
    // The process's start time, in clock ticks after boot (/proc/PID/stat),
    // which tells it from a later process given the same pid; 0 when the
    // record has none.
    uint64_t start = 0;
    owner of;
    // When the process was found ended, in seconds since the epoch; 0
    // while it runs.
    int64_t left = 0;
    std::set<int> jobs;
};

/// The folder of the records: the runtime folder, root's and writable by
/// it alone, and locked for this instance while it runs; empty when it
/// cannot be used, or another running instance holds it (logged once).
const std::string &state_dir();
/// Lets go of the folder's lock (in a freshly forked process, which must
/// not keep it after the daemon ends).
void records_folder_let_go();
/// The file of process `pid`.
std::string record_path(pid_t pid);
/// Writes a client process's record anew.
void save_record(const client_record &r);
void remove_record(pid_t pid);
/// Reads a record written by save_record, all or nothing: the file opened
/// without following a link or waiting, a regular file of at most
/// RECORD_MAX_BYTES, each key once (but "job"), pid, uid, gid and user
/// present (start, which records of earlier versions lack, may be
/// missing: 0), no key unknown. Nothing, and in `why` what is wrong, for
/// any other file.
std::optional<client_record> load_record(const std::string &path, std::string &why);
/// Parses the text of a record file (what load_record reads).
std::optional<client_record> parse_record(std::string_view text, std::string &why);
