// Work tried again after doubling pauses.
#include "retry.h"

#include "log.h"
#include "loop.h"

#include <algorithm>

// Each schedule arms a one-shot libevent timer on ev_base that runs the stored action once, so a
// further try needs another schedule call.
retry_timer::retry_timer(int first, int most, std::function<void()> action)
    : first_(first), most_(most), seconds_(first), action_(std::move(action))
{
}

int retry_timer::schedule()
{
    // The event keeps this raw pointer, so the object must stay at its address from here on.
    if (!timer_)
        timer_.reset(evtimer_new(ev_base, fire, this));
    if (!timer_) {
        LOGE("unable to create a timer");
        return -1;
    }
    if (evtimer_pending(timer_.get(), nullptr))
        return waiting_;
    const int waited = seconds_;
    const timeval delay{waited, 0};
    if (event_add(timer_.get(), &delay) != 0) {
        LOGE("unable to add a timer");
        return -1;
    }
    // Reached only once the timer is set, so a failure keeps the pause; with 5 and 60 the waits
    // run 5, 10, 20, 40, 60, 60.
    seconds_ = std::min(seconds_ * 2, most_);
    waiting_ = waited;
    return waited;
}

bool retry_timer::pending() const
{
    return timer_ && evtimer_pending(timer_.get(), nullptr);
}

void retry_timer::cancel()
{
    // The grown pause is kept; only succeeded resets it.
    if (timer_)
        event_del(timer_.get());
}

void retry_timer::fire(evutil_socket_t, short, void *arg)
{
    // The event is no longer pending here, so the action may itself call schedule.
    static_cast<retry_timer *>(arg)->action_();
}
