// Bounds on what one user, one connection and one job may take of the
// machine, and how long the service waits; each a setting of the service.
#pragma once

#include <cstddef>
#include <cstdint>

struct service_limits {
    // Client processes at once, of one user and in all.
    unsigned clients_per_user = 32;
    unsigned clients_total = 512;
    // Jobs open at once on one connection, and of one user (each holds a
    // connection to the scheduler, which serves a limited number).
    unsigned jobs_per_connection = 8;
    unsigned jobs_per_user = 16;
    // The longest message a client may announce: an A4 page at 1200 dpi as
    // an uncompressed TIFF fits.
    uint64_t max_message = uint64_t{512} << 20;
    // Replies the client has not read: above this the connection's requests
    // wait until it has.
    size_t max_unread = size_t{16} << 20;
    // Seconds a connection may take to complete its handshake, and may
    // leave a message half-sent.
    unsigned handshake_timeout = 30;
    unsigned idle_timeout = 300;
    // Seconds any request to the scheduler, or any write of a document,
    // may take.
    unsigned cups_timeout = 60;
    // A message begun must go on arriving at this many bytes a second,
    // counted over each idle time-out's window.
    uint64_t min_rate = 16384;
    // Memory one user's client processes may hold at once for pages being
    // decoded and long messages being gathered, and all users together
    // (0: half the machine's memory, set at start).
    uint64_t memory_per_user = uint64_t{1} << 30;
    uint64_t memory_total = 0;
    // The working memory one page's decode may need beyond a band of rows
    // (a progressive JPEG's coefficients, a TIFF raster): a progressive A4
    // page at 600 dpi fits.
    uint64_t page_memory = uint64_t{224} << 20;
};

/// The limits in force in this process; set from the command line at start.
service_limits &limits();

/// The memory budget of this process's user: a request for more bytes,
/// and bytes given back. Until one is set every request is granted.
struct memory_budget {
    bool (*reserve)(uint64_t bytes) = nullptr;
    void (*release)(uint64_t bytes) = nullptr;
};
void set_memory_budget(memory_budget budget);
bool budget_reserve(uint64_t bytes);
void budget_release(uint64_t bytes);
/// Which budget refused this process's last request for memory: the
/// user's own, or that of all users (memory that others' pages hold).
enum class budget_refusal : uint8_t { none = 0, user = 1, all = 2 };
budget_refusal budget_last_refusal();
/// Set by a budget's reserve function when it refuses.
void budget_note_refusal(budget_refusal who);

/// Where a client process's jobs report to whoever bounds its user's share
/// of open jobs (the daemon): room asked for one more, the CUPS job made
/// after a grant (or the grant unused), and a CUPS job that needs nothing
/// more. Without them every job has room and nothing is reported.
struct job_reports {
    bool (*may_open)() = nullptr;
    void (*opened)(int cups_job_id) = nullptr;
    void (*grant_unused)() = nullptr;
    void (*closed)(int cups_job_id) = nullptr;
};
void set_job_reports(job_reports reports);
bool report_may_open_job();
void report_job_opened(int cups_job_id);
void report_grant_unused();
void report_job_closed(int cups_job_id);

/// Memory reserved from the budget while it lives; moves, never copies.
class memory_grant {
public:
    memory_grant() = default;
    memory_grant(memory_grant &&other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    memory_grant &operator=(memory_grant &&other) noexcept
    {
        if (this != &other) {
            reset();
            bytes_ = other.bytes_;
            other.bytes_ = 0;
        }
        return *this;
    }
    memory_grant(const memory_grant &) = delete;
    memory_grant &operator=(const memory_grant &) = delete;
    ~memory_grant() { reset(); }
    /// Grows the grant by `bytes`; false (nothing changed) when refused.
    bool grow(uint64_t bytes)
    {
        if (bytes == 0)
            return true;
        if (!budget_reserve(bytes))
            return false;
        bytes_ += bytes;
        return true;
    }
    void reset()
    {
        if (bytes_ != 0)
            budget_release(bytes_);
        bytes_ = 0;
    }
    uint64_t bytes() const { return bytes_; }

private:
    uint64_t bytes_ = 0;
};
