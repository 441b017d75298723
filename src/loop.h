// The process's event loop and its role: the state every room of the
// process may read, set by main (the loop) and by the room that makes a
// forked process what it is (the role).
#pragma once

struct event_base;

/// The process's single event base.
extern event_base *ev_base;

/// What this process of the service is: the daemon, a client process
/// serving one connection, or the printer reader.
enum class process_role { daemon, client, reader };
extern process_role role;
