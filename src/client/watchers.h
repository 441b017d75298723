// What keeps a client process's printers (and those of the shared
// reading) current: the udev monitor's
// device events and the scheduler's printer events, each arming one
// deferred rescan, and scans the scheduler did not fully answer, made
// again later.
#pragma once

/// Starts watching device events (where libudev is present).
void plug_event_init();
/// True when a rescan was waiting for its time (a deferred one, or one
/// made again after an incomplete scan); it is then called off, for the
/// caller to scan at once.
bool watchers_take_pending_rescan();
/// Replaces what a rescan does (the registry's own scan by default).
void watchers_set_scan(void (*scan)());
/// Starts polling the scheduler's printer events (subscribing unless
/// subscribed already).
void cups_events_init();
/// After a scan: one that met a scheduler error is made again, later
/// each time while the errors go on.
void after_scan();
/// Stops every watcher (at the process's end).
void watchers_stop();
