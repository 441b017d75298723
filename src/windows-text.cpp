// Windows text converted.
#include "windows-text.h"

#include <cstring>

void latin1_to_utf16(const char *src, uint16_t *dst, size_t capacity)
{
    if (!src || !dst || capacity == 0)
        return;
    size_t i = 0;
    for (; i + 1 < capacity && src[i]; ++i)
        dst[i] = static_cast<unsigned char>(src[i]);
    dst[i] = 0;
}

void utf16_to_utf8(const uint16_t *src, size_t count, char *dst, size_t dst_size)
{
    if (!src || !dst || dst_size == 0)
        return;
    size_t pos = 0;
    for (size_t i = 0; i < count && src[i]; ++i) {
        uint16_t c = src[i];
        unsigned char bytes[3];
        size_t n;
        if (c <= 0x7F) {
            bytes[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c <= 0x7FF) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else {
            bytes[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        }
        if (pos + n >= dst_size)
            break;
        std::memcpy(dst + pos, bytes, n);
        pos += n;
    }
    dst[pos] = '\0';
}
