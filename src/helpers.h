// Helper threads a page's work may use beside the thread that writes it:
// only cores that are free just now, shared fairly with the other work
// that wants them, so that many pages at once on a busy machine each get
// the one thread that writes them and no more.
#pragma once

/// Helper threads held for a while, given back when this ends.
class helper_threads {
public:
    /// Asks for up to `wanted` threads.
    explicit helper_threads(unsigned wanted);
    ~helper_threads();
    helper_threads(const helper_threads &) = delete;
    helper_threads &operator=(const helper_threads &) = delete;
    unsigned count() const { return count_; }

private:
    unsigned count_ = 0;
};

/// The helpers one of `running` tasks that are ready to run may add on a
/// machine of `cores` cores: its share of the cores none of them holds.
unsigned fair_helper_share(unsigned cores, unsigned running);
