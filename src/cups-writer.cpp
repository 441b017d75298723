// A job's document handed to CUPS by a writer thread of its own.
#include "cups-writer.h"

#include "scheduler.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

bool cups_sink::write(const char *data, size_t length)
{
    // A short page is written before a thread would have started.
    if (!started_ && direct_bytes_ < MAX_QUEUED_BYTES) {
        direct_bytes_ += length;
        return write_now(data, length);
    }
    if (!started_) {
        started_ = true;
        try {
            writer_ = std::thread([this] { write_queued(); });
        } catch (const std::system_error &) {
            // Then written here, one piece after another.
        }
    }
    if (!writer_.joinable())
        return write_now(data, length);
    std::unique_lock<std::mutex> hold(mutex_);
    room_.wait(hold, [&] { return failed_ || queued_bytes_ < MAX_QUEUED_BYTES; });
    if (failed_)
        return false;
    try {
        queue_.emplace_back(data, data + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    queued_bytes_ += length;
    work_.notify_one();
    return true;
}

bool cups_sink::finish()
{
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            done_ = true;
        }
        work_.notify_one();
        writer_.join();
    }
    return !failed_;
}

bool cups_sink::write_now(const char *data, size_t length)
{
    status_ = cupsWriteRequestData(http_, data, length);
    if (status_ != HTTP_STATUS_CONTINUE) {
        failed_ = true;
        // The library has words for a failed request, not always for a
        // failed write (and none at all on a thread that made none).
        const char *said = cupsLastErrorString();
        const int error = httpError(http_);
        timed_out_ = waited_out(error);
        error_ = said && *said ? said : std::strerror(error ? error : EIO);
    }
    return !failed_;
}

void cups_sink::write_queued()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        work_.wait(hold, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::vector<char> piece = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        // CUPS's words are kept by the library per thread: taken here.
        const bool ok = failed_ || write_now(piece.data(), piece.size());
        hold.lock();
        queued_bytes_ -= piece.size();
        if (!ok) {
            queue_.clear();
            queued_bytes_ = 0;
        }
        room_.notify_one();
    }
}
