// Run-time binding of C libraries.
#include "binding.h"

#include "log.h"

#include <dlfcn.h>

#define LOG_BINDING(level, ...) log_msg(lgr_, (level), "binding", __LINE__, caller_, __VA_ARGS__)

// Tries the files in order and stops at the first that opens, so with three names where only the
// second opens, index_ becomes 1. If none opens, index_ keeps its former value.
bool runtime_library::load(logger *lgr, const library_files &where)
{
    lgr_ = lgr;
    caller_ = where.caller;
    close();
    for (size_t i = 0; i < where.files.size(); ++i) {
        handle_.reset(dlopen(where.files[i], RTLD_LAZY | RTLD_LOCAL));
        if (handle_) {
            index_ = i;
            if (where.found_level != LEVEL_NONE)
                LOG_BINDING(where.found_level, "%s is found", where.files[i]);
            return true;
        }
    }
    if (where.missing_level != LEVEL_NONE)
        LOG_BINDING(where.missing_level, "%s is not found", where.name);
    return false;
}

// All or nothing for required symbols: one missing empties every slot and closes the library. A
// missing optional symbol only gets a null slot, which callers must test.
bool runtime_library::bind(std::span<const binding> functions)
{
    bound_.clear();
    if (!handle_)
        return false;
    for (const binding &b : functions) {
        void *address = dlsym(handle_.get(), b.symbol);
        if (!address && b.optional) {
            b.store(b.slot, nullptr);
            continue;
        }
        if (!address) {
            if (b.missing)
                LOG_BINDING(LEVEL_ERROR, "%s", b.missing);
            else
                LOG_BINDING(LEVEL_ERROR, "load failed: %s", b.symbol);
            // Slots filled earlier in the loop are emptied too, before close() drops the handle
            // their addresses came from.
            for (const binding &c : functions)
                c.store(c.slot, nullptr);
            close();
            return false;
        }
        b.store(b.slot, address);
        bound_.emplace_back(b.symbol, address);
    }
    return true;
}

// Finds only what the last bind() stored; absent optional symbols were never recorded, so they
// give null as unknown names do.
void *runtime_library::address_of(std::string_view symbol) const
{
    for (const auto &[name, address] : bound_)
        if (name == symbol)
            return address;
    return nullptr;
}

void runtime_library::close()
{
    handle_.reset();
    bound_.clear();
}
