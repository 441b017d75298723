// Process-wide state of the service process.
#pragma once

struct event_base;

/// The process's single event base.
extern event_base *ev_base;
/// 0 in the daemon, 1 in a client process, 2 in the printer reader.
extern int client_process;
