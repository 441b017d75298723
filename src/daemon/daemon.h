// The daemon: instance lock, listener, client processes forked and reaped.
#pragma once

/// Takes the instance lock, held until the daemon ends; 0, or a negated
/// errno (-EACCES: not this user's to take; another: held by another
/// instance, or no lock file).
int daemon_lock();
/// Takes the sockets the service manager passed (LISTEN_PID, LISTEN_FDS;
/// descriptors from 3): the listener of the service's name and the socket
/// client processes reattach to; any other is closed. Call first, before
/// anything opens a descriptor. How many descriptors were passed.
unsigned daemon_take_sockets();
/// Starts serving on the event base: reaping, the records of client
/// processes, the listener. 0, or non-zero after logging.
int daemon_start();
/// The abstract socket's name the daemon listens on (without its leading 0 byte).
const char *daemon_socket_name();
/// The daemon's end: the listeners closed.
void daemon_stop();
/// Whether client processes start from the printers the daemon's own
/// reader read (the default), or each reads them itself.
void daemon_use_reader(bool use);
