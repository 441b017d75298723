// Holders that release the CUPS library's handles when they go, and the
// list that owns its records through their forward links.
#pragma once

#include <cups/cups.h>

#include <cstdlib>
#include <memory>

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
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

/// One destination (a cupsFreeDests of count 1).
using dest_ptr = std::unique_ptr<cups_dest_t, dests_deleter>;
using dinfo_ptr = std::unique_ptr<cups_dinfo_t, dinfo_deleter>;
using http_ptr = std::unique_ptr<http_t, http_closer>;
using ipp_ptr = std::unique_ptr<ipp_t, ipp_deleter>;

/// CUPS options and their count, released together.
struct cups_options {
    int count = 0;
    cups_option_t *options = nullptr;
    cups_options() = default;
    cups_options(const cups_options &) = delete;
    cups_options &operator=(const cups_options &) = delete;
    ~cups_options() { cupsFreeOptions(count, options); }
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
