// Process-wide logger: level filter, line assembly from a format, hex dumps,
// and the level read from a configuration file.
#include "log.h"
#include "log-private.h"

#include "handles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Filters messages by level, builds lines from a stored format and hands them to a sink. The
// setters and the two delivering calls hold the logger's mutex through locked_call, so log_init
// must have run first, and a sink must not log through the same logger. Storing a format also
// stores the room its directives can take; log_msg and log_dump size their line buffers from that
// number, then let assemble and log_expand fill them. The configuration reader stands apart: it
// returns a level and changes no logger.
logger process_logger;

// Both tables are indexed by level, 0 to 6, the range log_expand checks before it looks here. The
// longest names have 7 letters, within the 8 that directive_room reserves for %V.
constexpr const char *level_names[] = {"", "SERVICE", "ERROR", "WARNING", "INFO", "DEBUG", "DUMP"};
constexpr const char *level_letters[] = {"", "S", "E", "W", "I", "D", "H"};


// Room one directive reserves, or -1 when the character is no directive.
int directive_room(char c)
{
    // The line buffers are sized from these numbers, and assemble cuts an expansion to them. The
    // %D text has 23 characters and a 64-bit %t at most 20 digits, so both fit in 24. %m counts 0
    // because its length is added per message. A lone '%' at the end of a format brings the
    // terminator here, and the -1 it gets stops the scan before it runs past the string.
    switch (c) {
    case 'v': return 1;
    case 'V': return 8;
    case 'D': case 't': case 'P': case 'T': case 'l': return 24;
    case 'f': case 'F': return 64;
    case 'm': return 0;
    case 'n': case '%': return 1;
    default: return -1;
    }
}

// Holds the logger's mutex and restores errno when the call ends.
class locked_call {
public:
    explicit locked_call(logger *lgr) : lgr_(lgr), saved_errno_(errno)
    {
        // pthread_mutex_lock returns its error instead of setting errno. The result is kept
        // because the destructor must not unlock a mutex that was never taken.
        lock_result_ = pthread_mutex_lock(&lgr_->mutex);
    }
    ~locked_call()
    {
        if (lock_result_ == 0)
            pthread_mutex_unlock(&lgr_->mutex);
        errno = saved_errno_;
    }
    locked_call(const locked_call &) = delete;
    locked_call &operator=(const locked_call &) = delete;
    bool locked() const { return lock_result_ == 0; }
    int lock_error() const { return -lock_result_; }

private:
    logger *lgr_;
    int saved_errno_;
    int lock_result_;
};

// Length of a printf-formatted message, or -1.
int measure(const char *format, va_list args)
{
    // vsnprintf uses up the list it is given; measuring on a copy leaves `args` whole for the real
    // formatting that follows.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n;
}

// Assembles a line from `format` into `out` (of `size` bytes): plain
// characters copied, directives expanded and cut to their reserved room, and
// %m replaced by the message made from `msg_format` and `args` (`msg_len`
// bytes long), or left out when `msg_format` is null. Stores the offset of the
// first %m (or the end) in `split`. Returns the length written, or -EINVAL.
int64_t assemble(const char *format, char *out, size_t size, int level, const char *file,
                 int line, const char *function, const char *msg_format, va_list *args,
                 size_t msg_len, size_t *split)
{
    size_t pos = 0;
    *split = SIZE_MAX;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            // One byte stays free for the terminator: with a size of 10, the tenth plain character
            // is refused.
            if (pos + 1 >= size)
                return -EINVAL;
            out[pos++] = *p;
            continue;
        }
        char d = *++p;
        if (d == 'm') {
            if (*split == SIZE_MAX)
                *split = pos;
            if (msg_format) {
                if (pos + msg_len >= size)
                    return -EINVAL;
                va_list copy;
                va_copy(copy, *args);
                // The terminator written after the message is overwritten by the next piece, or by
                // the one that ends the line.
                std::vsnprintf(out + pos, size - pos, msg_format, copy);
                va_end(copy);
                pos += msg_len;
            }
            continue;
        }
        int room = directive_room(d);
        if (room < 0 || pos >= size)
            return -EINVAL;
        // One more than the room, since snprintf counts the terminator in its limit. A function
        // name of 70 characters has room 64 and limit 65: 64 characters are written, snprintf
        // returns 70, and `pos` moves on by min(70, 64) = 64.
        size_t limit = std::min<size_t>(static_cast<size_t>(room) + 1, size - pos);
        int r = log_expand(out + pos, limit, d, level, file, line, function);
        if (r < 0)
            return -EINVAL;
        pos += std::min<size_t>(static_cast<size_t>(r), limit - 1);
    }
    if (pos >= size)
        return -EINVAL;
    out[pos] = '\0';
    // Without a %m the split is the end of the line, so a dump puts its message after everything
    // else.
    if (*split == SIZE_MAX)
        *split = pos;
    return static_cast<int64_t>(pos);
}

std::string_view trim(std::string_view s)
{
    constexpr std::string_view space = " \t\r\n\v\f";
    // The result is a view into the caller's text, not a copy. For "  info \r" the first kept
    // character is at 2 and the last at 5, so 4 characters remain.
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

int log_parse_level(std::string_view v)
{
    struct word {
        std::string_view name, digit;
        int level;
    };
    // The digits are not the internal levels: "1" gives 2, because level 1 (SERVICE) has no word
    // here. The match is exact, so "Info" is refused.
    static constexpr word words[] = {
        {"none", "0", 0}, {"error", "1", 2}, {"warning", "2", 3}, {"info", "3", 4}, {"debug", "4", 5},
    };
    for (const auto &w : words)
        if (v == w.name || v == w.digit)
            return w.level;
    return -EINVAL;
}

} // namespace

logger *plgr = &process_logger;

int log_init(logger *lgr)
{
    // The mutex comes first: if it cannot be made, the other fields are left untouched. A logger
    // fresh from here drops its messages until it has a format.
    int r = pthread_mutex_init(&lgr->mutex, nullptr);
    if (r != 0)
        return -r;
    lgr->format = nullptr;
    lgr->format_room = 0;
    lgr->buf = nullptr;
    lgr->buf_size = 0;
    lgr->level = 0;
    lgr->sink = nullptr;
    lgr->sink_arg = nullptr;
    return 0;
}

void log_destroy(logger *lgr)
{
    // No lock is taken, so no other call may be using the logger. Its mutex is gone afterwards,
    // and log_init has to run again before the next use.
    std::free(lgr->format);
    std::free(lgr->buf);
    lgr->format = nullptr;
    lgr->format_room = 0;
    lgr->buf = nullptr;
    lgr->buf_size = 0;
    lgr->level = 0;
    lgr->sink = nullptr;
    lgr->sink_arg = nullptr;
    pthread_mutex_destroy(&lgr->mutex);
}

int64_t log_format_size(const char *format)
{
    if (!format)
        return 0;
    int64_t room = 0;
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            ++room;
            continue;
        }
        // The terminator is not counted. "%v: %m%n" needs 1 + 2 + 0 + 1 = 4.
        int r = directive_room(*++p);
        if (r < 0)
            return -EINVAL;
        room += r;
    }
    return room;
}

int log_set_format(logger *lgr, const char *format)
{
    locked_call call(lgr);
    if (!call.locked())
        return call.lock_error();
    if (!format) {
        std::free(lgr->format);
        lgr->format = nullptr;
        lgr->format_room = 0;
        return 0;
    }
    int64_t room = log_format_size(format);
    if (room < 0)
        return -EINVAL;
    size_t len = std::strlen(format) + 1;
    // The result goes to a variable of its own: if realloc fails, the old format is still there
    // and still matches its room. `format` must not point into the stored copy, which realloc may
    // move.
    auto *copy = static_cast<char *>(std::realloc(lgr->format, len));
    if (!copy)
        return -ENOMEM;
    std::memcpy(copy, format, len);
    lgr->format = copy;
    lgr->format_room = static_cast<uint64_t>(room);
    return 0;
}

void log_set_level(logger *lgr, int level)
{
    locked_call call(lgr);
    if (call.locked())
        lgr->level = level;
}

void log_set_sink(logger *lgr, log_sink sink, void *sink_arg)
{
    locked_call call(lgr);
    if (call.locked()) {
        // The sink and its argument change under the lock that deliveries hold, so a line never
        // meets the new sink with the old argument.
        lgr->sink = sink;
        lgr->sink_arg = sink_arg;
    }
}

int log_expand(char *out, size_t room, char directive, int level, const char *file, int line,
               const char *function)
{
    // The return value is the untruncated length, as snprintf counts it; cutting it to what was
    // really written is left to the caller.
    bool level_known = level >= 0 && level <= 6;
    switch (directive) {
    case 'v':
        return level_known ? std::snprintf(out, room, "%s", level_letters[level]) : -EINVAL;
    case 'V':
        return level_known ? std::snprintf(out, room, "%s", level_names[level]) : -EINVAL;
    case 'D': {
        timespec ts{};
        if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
            return -errno;
        tm local{};
        if (!localtime_r(&ts.tv_sec, &local))
            return -EOVERFLOW;
        return std::snprintf(out, room, "%04i.%02i.%02i %02i:%02i:%02i.%03i", local.tm_year + 1900,
                             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                             local.tm_sec, static_cast<int>(ts.tv_nsec / 1000 / 1000));
    }
    case 't':
        return std::snprintf(out, room, "%lu", static_cast<unsigned long>(std::time(nullptr)));
    case 'P':
        return std::snprintf(out, room, "%u", static_cast<unsigned>(getpid()));
    case 'T':
        return std::snprintf(out, room, "%lx", static_cast<unsigned long>(pthread_self()));
    case 'l':
        return std::snprintf(out, room, "%d", line);
    case 'f':
        return std::snprintf(out, room, "%s", file ? file : "");
    case 'F':
        return std::snprintf(out, room, "%s", function ? function : "");
    case 'n':
        return std::snprintf(out, room, "\n");
    case '%':
        return std::snprintf(out, room, "%%");
    default:
        return -EINVAL;
    }
}

int log_msg(logger *lgr, int level, const char *file, int line, const char *function,
            const char *format, ...)
{
    locked_call call(lgr);
    if (!call.locked())
        return call.lock_error();
    // A message filtered out is a success, not an error: at logger level 2 a message of level 4
    // returns 0 before any formatting is done.
    if (lgr->level < level || !lgr->format)
        return 0;

    va_list args;
    va_start(args, format);
    int len = measure(format, args);
    if (len < 0) {
        va_end(args);
        return -EINVAL;
    }
    // A format with room 4 and a message of 10 characters need 15 bytes, the terminator included.
    // The buffer is kept for later messages and grows but does not shrink; the lock makes sharing
    // it possible.
    uint64_t need = lgr->format_room + static_cast<uint64_t>(len) + 1;
    if (lgr->buf_size < need) {
        auto *grown = static_cast<char *>(std::realloc(lgr->buf, need));
        if (!grown) {
            va_end(args);
            return -ENOMEM;
        }
        lgr->buf = grown;
        lgr->buf_size = need;
    }

    size_t split = 0;
    int64_t n = assemble(lgr->format, lgr->buf, lgr->buf_size, level, file, line, function, format,
                         &args, static_cast<size_t>(len), &split);
    va_end(args);
    if (n < 0)
        return -EINVAL;
    // The sink runs with the mutex held, on a buffer that the next message overwrites, so it must
    // copy what it wants to keep.
    if (lgr->sink)
        lgr->sink(level, lgr->buf, lgr->sink_arg);
    return 0;
}

int log_dump(logger *lgr, int level, const char *file, int line, const char *function,
             const void *data, uint64_t length, const char *format, ...)
{
    locked_call call(lgr);
    if (!call.locked())
        return call.lock_error();
    // With no bytes to show, the message line is left out as well.
    if (lgr->level < level || !lgr->format || !lgr->sink || length == 0 || !data)
        return 0;

    va_list args;
    va_start(args, format);
    int len = measure(format, args);
    if (len < 0) {
        va_end(args);
        return -EINVAL;
    }
    malloc_ptr<char> message(static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1)));
    if (!message) {
        va_end(args);
        return -ENOMEM;
    }
    std::vsnprintf(message.get(), static_cast<size_t>(len) + 1, format, args);
    va_end(args);

    // (rows + 1) x 100 + room x (rows + 2) + message, computed without wrap.
    uint64_t rows = length / 16 + 1;
    // A row takes 78 characters besides the line format, so 100 covers it. 40 bytes give 40 / 16 +
    // 1 = 3 rows; the format's room is counted 4 times, once more for the message line.
    uint64_t room = lgr->format_room;
    uint64_t a, b, out_size;
    if (__builtin_mul_overflow(rows, uint64_t{100}, &a) ||
        __builtin_mul_overflow(room, rows + 1, &b) || __builtin_add_overflow(a, b, &out_size) ||
        __builtin_add_overflow(out_size, static_cast<uint64_t>(len) + 1, &out_size) ||
        out_size > SIZE_MAX)
        return -ENOMEM;
    malloc_ptr<char> out(static_cast<char *>(std::malloc(out_size)));
    malloc_ptr<char> fmt(static_cast<char *>(std::malloc(room + 2)));
    if (!out || !fmt)
        return -ENOMEM;

    size_t split = 0;
    // The format is expanded once, without a message, and cut where the message belongs. What
    // stands before and after that place frames the message line and each row, so they all carry
    // the same time.
    int64_t flen = assemble(lgr->format, fmt.get(), room + 2, level, file, line, function,
                            nullptr, nullptr, 0, &split);
    if (flen < 0)
        return -EINVAL;
    std::string_view expanded(fmt.get(), static_cast<size_t>(flen));
    std::string head(expanded.substr(0, split));
    std::string tail(expanded.substr(split));

    size_t pos = 0;
    char *o = out.get();
    std::memcpy(o + pos, head.data(), head.size());
    pos += head.size();
    std::memcpy(o + pos, message.get(), static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    std::memcpy(o + pos, tail.data(), tail.size());
    pos += tail.size();

    const auto *bytes = static_cast<const unsigned char *>(data);
    static constexpr char hex[] = "0123456789abcdef";
    for (uint64_t offset = 0; offset < length; offset += 16) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(16, length - offset));
        char hexcol[52];
        char chars[17];
        size_t h = 0;
        for (size_t i = 0; i < count; ++i) {
            unsigned char c = bytes[offset + i];
            hexcol[h++] = hex[c >> 4];
            hexcol[h++] = hex[c & 15];
            hexcol[h++] = ' ';
            // The wider gap after the eighth byte makes a full row 49 characters, which `hexcol`
            // holds; the print below cuts its trailing space to give 48.
            if (i == 7)
                hexcol[h++] = ' ';
            // Bytes outside printable ASCII become dots, so a line feed in the data cannot break a
            // row.
            chars[i] = (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
        }
        hexcol[h] = '\0';
        chars[count] = '\0';
        char off[16];
        std::snprintf(off, sizeof off, "%08x", static_cast<unsigned>(offset));
        // Padding keeps the character column in place on a short last row: 3 bytes make 9
        // characters of hex, filled up to 48.
        int n = std::snprintf(o + pos, out_size - pos, "%s%8.8s  %-48.48s  |%-16.16s|%s",
                              head.c_str(), off, hexcol, chars, tail.c_str());
        if (n < 0)
            return -EINVAL;
        pos += std::min<size_t>(static_cast<size_t>(n), out_size - pos - 1);
    }
    o[pos] = '\0';
    // The message line and its rows go out as one text in a single call, so other messages of this
    // logger cannot come between them.
    lgr->sink(level, o, lgr->sink_arg);
    return 0;
}


int log_read_config(const char *path, const char *section)
{
    // Returns the level, 0 for "none" included, so only a negative result is a failure. -ENOENT
    // can mean that the file is missing or that it sets no level in this section.
    struct file_closer {
        void operator()(FILE *f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, file_closer> f(std::fopen(path, "rb"));
    if (!f)
        return -errno;
    if (std::fseek(f.get(), 0, SEEK_END) != 0)
        return -errno;
    long size = std::ftell(f.get());
    if (size < 0)
        return -errno;
    if (std::fseek(f.get(), 0, SEEK_SET) != 0)
        return -errno;
    std::string text;
    try {
        text.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    // A file that became shorter after it was measured ends here. An empty one skips the read and
    // goes on to -ENOENT.
    if (size > 0 && std::fread(text.data(), 1, text.size(), f.get()) != text.size())
        return -EIO;

    std::string_view rest(text);
    bool seen_section = false, in_wanted = false, wanted_seen = false;
    std::optional<int> level;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A last line without a line feed is still read: substr takes it to the end, and `rest`
        // becomes empty to finish the loop.
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // A comment sign counts anywhere in the line, so a value cannot contain ';' or '#'.
        if (auto c = line.find_first_of(";#"); c != std::string_view::npos)
            line = line.substr(0, c);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2)
                return -EINVAL;
            seen_section = true;
            // The name is compared as written, spaces inside the brackets included. The wanted
            // section may appear once; others may repeat, and their lines are not checked.
            in_wanted = line.substr(1, line.size() - 2) == section;
            if (in_wanted) {
                if (wanted_seen)
                    return -EINVAL;
                wanted_seen = true;
            }
            continue;
        }
        if (!seen_section)
            return -EINVAL;
        if (!in_wanted)
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return -EINVAL;
        // Other keys of the section are passed over, though a line without '=' has already been
        // refused above.
        if (trim(line.substr(0, eq)) != "log level")
            continue;
        if (level)
            return -EINVAL;
        int l = log_parse_level(trim(line.substr(eq + 1)));
        if (l < 0)
            return -EINVAL;
        level = l;
    }
    return level ? *level : -ENOENT;
}
