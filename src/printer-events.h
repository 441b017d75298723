// The scheduler's printer events of this process: its subscription and
// the events polled from it.
#pragma once

/// Subscribes to the scheduler's printer events (added, deleted, modified,
/// configuration changed, state changed), delivered by polling. 0, or -1
/// after a warning (a warning only the first time in a row).
int devs_subscribe();
/// True while a subscription is held.
bool devs_subscribed();
/// Fetches the events that arrived since the last poll, renewing the
/// subscription before its lease runs out and subscribing again when it is
/// gone; the queues they name are marked changed in the registry. The
/// number of events that call for a rescan, or -1 when the scheduler could
/// not be asked.
int devs_poll_events();
/// Cancels the subscription, if there is one.
void devs_unsubscribe();
