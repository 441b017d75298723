// A client process, from the fork that the daemon hands it over with to
// its end.
#pragma once

#include "channel.h"

#include <cstdint>
#include <memory>
#include <string>

/// Sets up a freshly forked client process serving the connection `sock`
/// of `peer` and reporting to the daemon on `channel` (both owned from
/// here on); the process's event loop is then broken when it cannot serve.
/// Its printers come from the daemon's `reading` (encoded; may be null) of
/// the given generation where that holds for its user and scheduler, else
/// from a scan of its own. Where the daemon runs a printer reader
/// (`reader_runs`) on this process's scheduler, the printers' later
/// changes come from its readings too.
void client_process_start(int sock, const peer_identity &peer, int channel,
                          std::shared_ptr<const std::string> reading, uint64_t generation, bool reader_runs);
/// The end of a client process, after its loop: watchers stopped, its
/// connection released (its open jobs cancelled).
void client_process_end();
/// The layers of a client process report to each other only through what
/// is wired here: the registry's notices go out on the connection, a
/// printer that leaves ends its jobs, and their end is told on the
/// connection that started them.
void client_wire_layers();
