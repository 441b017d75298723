// One connection of the client protocol, as its rooms share it: its state,
// the job-completed message it is sent, and whose jobs it owns.
#pragma once

#include "handles.h"
#include "jobs.h"
#include "long-message.h"
#include "net-records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// Where a connection stands in its handshake.
enum client_state : int {
    CLIENT_REJECTED = -1,
    CLIENT_NEW = 0,
    CLIENT_AGREED = 1,
    CLIENT_READY = 2,
};

// One connection, owned by the process's list of them.
struct net_client {
    std::unique_ptr<net_client> next;
    std::unique_ptr<net_client> *prev = nullptr;
    bufferevent_ptr bev;
    int state = CLIENT_NEW;
    // The long message arriving, if any (needed is 0 when there is none).
    long_message arriving;
    // Releases a connection that has not completed its handshake in time,
    // or that leaves a message half-sent for too long.
    event_ptr handshake_timer;
    event_ptr idle_timer;
    // Reading waits while the client leaves too many replies unread.
    bool reading_paused = false;
    // Bytes of messages taken in so far, and what had come when the window
    // of the message arriving began: a message must keep arriving.
    uint64_t consumed = 0, window_mark = 0;
    bool window_open = false;
    // The bytes at the head of the input that the message being handled
    // still occupies (0 for a long message, taken out of the input).
    size_t handling = 0;
    // How the connection is named in the log: its number in this process.
    unsigned long serial = 0;
    // The client's version text, for the line of its connection.
    std::string version;
    // It asked for CUPS's job id in the job-completed message's req_id.
    bool wants_job_ids = false;
};

/// The print jobs know a connection by this name.
inline job_owner owner_of(const net_client *client)
{
    return static_cast<job_owner>(reinterpret_cast<uintptr_t>(client));
}
/// Sends the job-completed message of a job that has ended; -1 when it
/// could not be sent (the connection is then to be released).
int send_job_completed(net_client *client, uint32_t key, job_end end);
