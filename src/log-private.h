// Pieces of the logger that only the tests reach from outside: the line
// format's parts, a file sink, the syslog priorities and the level read
// from a file.
#pragma once

#include <cstddef>
#include <cstdint>

/// Room a line format needs apart from the message; -EINVAL when invalid.
int64_t log_format_size(const char *format);
/// Expands one directive (not %m) into at most `room` bytes with its NUL;
/// returns the length of the full expansion, or a negative error.
int log_expand(char *out, size_t room, char directive, int level, const char *file, int line,
               const char *function);

void file_writer(int level, const char *text, void *target);
// The syslog priority of a level (LOG_ERR for errors and so on).
int log_syslog_priority(int level);
/// Level given by "log level" in section [section] of an INI-style file.
int log_read_config(const char *path, const char *section);

