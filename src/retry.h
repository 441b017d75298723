// Work tried again after a pause that doubles while it keeps failing: the
// cancels that could not reach the scheduler, the scans it did not
// answer, a channel to a daemon that has gone.
#pragma once

#include "handles.h"

#include <functional>

class retry_timer {
public:
    /// Pauses start at `first` seconds and double up to `most`.
    retry_timer(int first, int most, std::function<void()> action);

    /// Runs the action once the current pause has passed, and doubles the
    /// pause for the next time. The seconds waited, or -1 (logged) when no
    /// timer could be set. One already pending stays as it is, and its
    /// pause is returned.
    int schedule();
    /// The work succeeded: the next pause is the first again.
    void succeeded() { seconds_ = first_; }
    bool pending() const;
    /// Stops a pending try.
    void cancel();

private:
    static void fire(evutil_socket_t, short, void *arg);

    int first_, most_, seconds_, waiting_ = 0;
    std::function<void()> action_;
    event_ptr timer_;
};
