// Process-wide logger: levels, line formats, hex dumps and sinks.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Log levels; a message passes when its level is at most the logger's level.
enum log_level : int {
    LEVEL_NONE = 0,
    LEVEL_SERVICE = 1,
    LEVEL_ERROR = 2,
    LEVEL_WARNING = 3,
    LEVEL_INFO = 4,
    LEVEL_DEBUG = 5,
    LEVEL_DUMP = 6,
};

/// Receives each finished line (NUL-terminated, valid only during the call).
using log_sink = void (*)(int level, const char *text, void *sink_arg);

struct logger {
    pthread_mutex_t mutex;
    char *format;         // heap copy of the line format, null when unset
    uint64_t format_room; // room the format needs apart from the message
    char *buf;            // message buffer, grown on demand
    uint64_t buf_size;
    int level;
    log_sink sink;
    void *sink_arg;
};

/// Target of file_writer: "BASE/DIRPREFIX-USER/FILEPREFIX-PID.log".
struct log_file_target {
    const char *base_dir;
    const char *dir_prefix;
    const char *file_prefix;
};

/// The process's logger.
extern logger *plgr;

int log_init(logger *lgr);
void log_destroy(logger *lgr);
/// Validates and stores a line format; -EINVAL keeps the previous one.
int log_set_format(logger *lgr, const char *format);
void log_set_level(logger *lgr, int level);
void log_set_sink(logger *lgr, log_sink sink, void *sink_arg);

/// Formats and delivers one line; errno is left unchanged.
int log_msg(logger *lgr, int level, const char *file, int line, const char *function,
            const char *format, ...) __attribute__((format(printf, 6, 7)));
/// Delivers a message line followed by a hex dump of `length` bytes.
int log_dump(logger *lgr, int level, const char *file, int line, const char *function,
             const void *data, uint64_t length, const char *format, ...)
    __attribute__((format(printf, 8, 9)));

void stderr_writer(int level, const char *text, void *sink_arg);
// Text from outside (a client's version text) made safe for a log line:
// control characters, DEL and the backslash as \xNN escapes, so that no
// text can end a line or forge another.
std::string log_escaped(std::string_view text);
// Standard error with the journal's priority prefix ("<3>") on every line.
void journal_writer(int level, const char *text, void *sink_arg);
// syslog at the priority of each line's level.
void syslog_priority_writer(int level, const char *text, void *sink_arg);
// True when standard error is the stream the service manager connected to
// the journal (JOURNAL_STREAM names it).
bool stderr_is_journal();

namespace log_detail {
// The source file's name without directory and extension, made at compile time.
struct source_stem {
    char text[64]{};
};

consteval source_stem make_stem(std::string_view path)
{
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (auto dot = path.find('.'); dot != std::string_view::npos)
        path = path.substr(0, dot);
    source_stem stem;
    for (size_t i = 0; i < path.size() && i + 1 < sizeof stem.text; ++i)
        stem.text[i] = path[i];
    return stem;
}
} // namespace log_detail

// Logs through `lgr` with this source file's name, line and function.
#define LOG_WITH(lgr, level, ...)                                                                  \
    do {                                                                                           \
        static constexpr log_detail::source_stem log_stem_ = log_detail::make_stem(__FILE__);      \
        log_msg((lgr), (level), log_stem_.text, __LINE__, __func__, __VA_ARGS__);                  \
    } while (0)

#define LOG_AT(level, ...) LOG_WITH(plgr, level, __VA_ARGS__)

// Logs under the name of the step a line belongs to, where that step is
// now done by a function of another name.
#define LOG_FROM(level, function, ...)                                                             \
    do {                                                                                           \
        static constexpr log_detail::source_stem log_stem_ = log_detail::make_stem(__FILE__);      \
        log_msg(plgr, (level), log_stem_.text, __LINE__, (function), __VA_ARGS__);                 \
    } while (0)

#define LOGS(...) LOG_AT(LEVEL_SERVICE, __VA_ARGS__)
#define LOGE(...) LOG_AT(LEVEL_ERROR, __VA_ARGS__)
#define LOGW(...) LOG_AT(LEVEL_WARNING, __VA_ARGS__)
#define LOGI(...) LOG_AT(LEVEL_INFO, __VA_ARGS__)
#define LOGD(...) LOG_AT(LEVEL_DEBUG, __VA_ARGS__)

#define LOG_DUMP_BYTES(data, length)                                                               \
    do {                                                                                           \
        static constexpr log_detail::source_stem log_stem_ = log_detail::make_stem(__FILE__);      \
        log_dump(plgr, LEVEL_DUMP, log_stem_.text, __LINE__, __func__, (data), (length), "%s", "");  \
    } while (0)
