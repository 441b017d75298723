// What keeps a client process's printers current: the udev monitor's
// device events and the scheduler's printer events, each arming one
// deferred rescan, and scans the scheduler did not fully answer, made
// again later.
#pragma once

/// Starts watching device events (where libudev is present).
void plug_event_init();
/// Starts polling the scheduler's printer events.
void cups_events_init();
/// After a scan: one that met a scheduler error is made again, later
/// each time while the errors go on.
void after_scan();
/// Stops every watcher (at the process's end).
void watchers_stop();
