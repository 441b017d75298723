// The daemon's files of its client processes, one each, in a folder of
// its own: whose the process is, the scheduler it prints on and the CUPS
// jobs it has open, so that a daemon started again finds them.
#pragma once

#include "channel.h"

#include <sys/types.h>

#include <set>
#include <string>

// Where and as whom a client process printed: what a cancel after it
// needs.
struct owner {
    peer_identity who;
    std::string server;
    int port = 0;
};


/// The folder of the records; empty when it cannot be used (logged once).
const std::string &state_dir();
/// The file of process `pid`.
std::string record_path(pid_t pid);
/// Writes a client process's record anew: its owner and its open jobs.
void save_record(pid_t pid, const owner &of, const std::set<int> &jobs);
void remove_record(pid_t pid);
/// Reads a record written by save_record; false for one that is damaged.
bool load_record(const std::string &path, pid_t &pid, owner &of, std::set<int> &jobs);
