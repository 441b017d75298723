// Windows text: Latin-1 into 16-bit units, and 16-bit units into UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>

/// Latin-1 to 16-bit units; at most capacity - 1 characters and a 0 unit.
void latin1_to_utf16(const char *src, uint16_t *dst, size_t capacity);
/// At most `count` 16-bit units to UTF-8, never cutting a character; always
/// NUL-terminated within dst_size.
void utf16_to_utf8(const uint16_t *src, size_t count, char *dst, size_t dst_size);
