// A job's document handed to CUPS by a writer thread of its own, so that a
// page's next text is made while CUPS takes in the last.
#pragma once

#include "page.h"

#include <cups/cups.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Page text into a job's document, handed to CUPS by a thread of its own,
// so that a page's next text is made while CUPS takes in the last. The
// connection is the writer's alone until `finish`.
class cups_sink final : public page_sink {
public:
    cups_sink(http_t *http, const std::function<bool()> &cancelled) : http_(http), cancelled_(cancelled) {}
    ~cups_sink() override { finish(); }
    cups_sink(const cups_sink &) = delete;
    cups_sink &operator=(const cups_sink &) = delete;

    bool write(const char *data, size_t length) override;
    // A cancel of the job sent while its page is converted stops the page.
    bool stop_requested() override { return cancelled_ && cancelled_(); }
    // Waits until what was handed over is written: false when a write failed.
    bool finish();
    // The status of the write that failed, or of the last, and CUPS's words.
    http_status_t status() const { return status_; }
    const std::string &error() const { return error_; }
    // The write that failed waited out the time-out.
    bool timed_out() const { return timed_out_; }

private:
    static constexpr size_t MAX_QUEUED_BYTES = 4 * PS_CHUNK_BYTES;

    bool write_now(const char *data, size_t length);
    void write_queued();

    http_t *http_;
    const std::function<bool()> &cancelled_;
    bool started_ = false;
    size_t direct_bytes_ = 0;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::vector<char>> queue_;
    size_t queued_bytes_ = 0;
    bool done_ = false;
    // Set by the writer under the lock, or by this thread without one.
    std::atomic<bool> failed_{false};
    http_status_t status_ = HTTP_STATUS_CONTINUE;
    std::string error_;
    bool timed_out_ = false;
};
