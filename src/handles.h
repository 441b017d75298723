// The one layer over the C libraries' handles: holders that release CUPS
// handles, libevent objects, malloc'd memory, run-time loaded libraries
// and descriptors when they go; and the list that owns its records
// through their forward links.
#pragma once

#include <cups/cups.h>
#include <dlfcn.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

struct dests_deleter {
    void operator()(cups_dest_t *d) const { cupsFreeDests(1, d); }
};
struct dinfo_deleter {
    void operator()(cups_dinfo_t *d) const { cupsFreeDestInfo(d); }
};
struct http_closer {
    void operator()(http_t *h) const { httpClose(h); }
};
struct ipp_deleter {
    void operator()(ipp_t *i) const { ippDelete(i); }
};
struct cups_file_closer {
    void operator()(cups_file_t *f) const { cupsFileClose(f); }
};
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
struct event_deleter {
    void operator()(event *ev) const { event_free(ev); }
};
struct bufferevent_deleter {
    void operator()(bufferevent *bev) const { bufferevent_free(bev); }
};
struct evbuffer_deleter {
    void operator()(evbuffer *buf) const { evbuffer_free(buf); }
};
struct library_closer {
    void operator()(void *handle) const { dlclose(handle); }
};

/// One destination (a cupsFreeDests of count 1).
using dest_ptr = std::unique_ptr<cups_dest_t, dests_deleter>;
using dinfo_ptr = std::unique_ptr<cups_dinfo_t, dinfo_deleter>;
using http_ptr = std::unique_ptr<http_t, http_closer>;
using ipp_ptr = std::unique_ptr<ipp_t, ipp_deleter>;
using cups_file_ptr = std::unique_ptr<cups_file_t, cups_file_closer>;
using event_ptr = std::unique_ptr<event, event_deleter>;
using bufferevent_ptr = std::unique_ptr<bufferevent, bufferevent_deleter>;
using buffer_ptr = std::unique_ptr<evbuffer, evbuffer_deleter>;
/// Memory from malloc or realloc.
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;
/// A library opened with dlopen.
using library_ptr = std::unique_ptr<void, library_closer>;

/// A descriptor, closed when it goes; -1 for none.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Gives the descriptor up to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/// CUPS options and their count, released together.
struct cups_options {
    int count = 0;
    cups_option_t *options = nullptr;
    cups_options() = default;
    cups_options(const cups_options &) = delete;
    cups_options &operator=(const cups_options &) = delete;
    ~cups_options() { cupsFreeOptions(count, options); }
};

/// An array of CUPS destinations and their count, released together.
struct cups_dests {
    int count = 0;
    cups_dest_t *dests = nullptr;
    cups_dests() = default;
    cups_dests(const cups_dests &) = delete;
    cups_dests &operator=(const cups_dests &) = delete;
    ~cups_dests() { cupsFreeDests(count, dests); }
};

/// A list that owns its records through their forward links (`next`); each
/// record's `prev` points at the link that owns it. Records are appended at
/// the tail.
template <typename T>
struct owning_list {
    std::unique_ptr<T> first;
    std::unique_ptr<T> *last = &first;

    owning_list() = default;
    owning_list(const owning_list &) = delete;
    owning_list &operator=(const owning_list &) = delete;
    // Released from the head, one record at a time, so that a long list
    // does not unwind through one destructor per record.
    ~owning_list()
    {
        while (first)
            first = std::move(first->next);
    }

    T *append(std::unique_ptr<T> item)
    {
        item->prev = last;
        *last = std::move(item);
        T *added = last->get();
        last = &added->next;
        return added;
    }

    std::unique_ptr<T> unlink(T *item)
    {
        if (last == &item->next)
            last = item->prev;
        std::unique_ptr<T> self = std::move(*item->prev);
        *item->prev = std::move(item->next);
        if (*item->prev)
            (*item->prev)->prev = item->prev;
        item->prev = nullptr;
        return self;
    }
};
