// Reading what another process or a file hands the daemon: fields taken
// off the front of a byte range, never past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

/// Reads host-order integers and length-prefixed strings off the front of
/// a byte range. Once a read fails (too few bytes left) every later one
/// fails too and yields zero or empty; `done()` tells that every read
/// succeeded and nothing was left over.
class byte_cursor {
public:
    explicit byte_cursor(std::string_view in) : in_(in) {}
    explicit byte_cursor(std::span<const uint8_t> in)
        : in_(reinterpret_cast<const char *>(in.data()), in.size())
    {
    }
    bool ok() const { return ok_; }
    bool at_end() const { return in_.empty(); }
    /// Every read succeeded and the range is used up.
    bool done() const { return ok_ && in_.empty(); }
    size_t left() const { return in_.size(); }

    uint8_t next_u8() { return next<uint8_t>(); }
    int32_t next_i32() { return next<int32_t>(); }
    uint32_t next_u32() { return next<uint32_t>(); }
    uint64_t next_u64() { return next<uint64_t>(); }
    /// `n` bytes as they are.
    std::string_view next_bytes(size_t n)
    {
        if (!ok_ || in_.size() < n) {
            ok_ = false;
            return {};
        }
        const std::string_view s = in_.substr(0, n);
        in_.remove_prefix(n);
        return s;
    }
    /// What is left, to the end.
    std::string_view rest() { return next_bytes(in_.size()); }
    /// A u32 length and that many bytes.
    std::string next_str()
    {
        const uint32_t n = next_u32();
        return std::string(next_bytes(n));
    }

private:
    template <typename T>
    T next()
    {
        T v{};
        const std::string_view s = next_bytes(sizeof v);
        if (ok_)
            std::memcpy(&v, s.data(), sizeof v);
        return v;
    }
    std::string_view in_;
    bool ok_ = true;
};
