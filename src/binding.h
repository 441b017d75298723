// Run-time binding of a C library that the service is not linked with:
// the first of its file names that the loader finds, and its functions,
// each into a slot typed from the library's own prototype, all or nothing.
#pragma once

#include "handles.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct logger;

/// One function to bind: its symbol, the typed slot it goes to, and the
/// text logged when the library lacks it (null: "load failed: SYMBOL").
/// An optional function that is missing leaves its slot null.
struct binding {
    const char *symbol;
    void *slot;
    void (*store)(void *slot, void *address);
    const char *missing = nullptr;
    bool optional = false;
};

/// A binding of `symbol` into `slot`, declared as decltype(&function).
template <typename Fn>
binding bind_to(Fn *&slot, const char *symbol, const char *missing = nullptr, bool optional = false)
{
    static_assert(std::is_function_v<Fn>);
    return {symbol, &slot,
            [](void *s, void *address) { *static_cast<Fn **>(s) = reinterpret_cast<Fn *>(address); },
            missing, optional};
}

/// Where a library is looked for and what is said of it.
struct library_files {
    /// Who binds it, the function its messages are logged under.
    const char *caller;
    /// The library's name in messages ("libjpeg").
    const char *name;
    /// File names, tried in this order.
    std::span<const char *const> files;
    /// Levels of "FILE is found" and of "NAME is not found" (LEVEL_NONE:
    /// not logged).
    int found_level;
    int missing_level;
};

class runtime_library {
public:
    /// Loads the first of the files that the loader finds; false when none.
    bool load(logger *lgr, const library_files &where);
    /// Binds every one of `functions` or none: at the first one missing,
    /// its text is logged (error), each slot of the list is cleared, the
    /// library is closed and false returned.
    bool bind(std::span<const binding> functions);
    /// The address bound for `symbol` by the last bind, or null.
    void *address_of(std::string_view symbol) const;
    /// Which of the files is loaded (its position in the list).
    size_t index() const { return index_; }
    bool loaded() const { return handle_ != nullptr; }
    void close();

private:
    logger *lgr_ = nullptr;
    const char *caller_ = "";
    library_ptr handle_;
    size_t index_ = 0;
    std::vector<std::pair<std::string_view, void *>> bound_;
};
