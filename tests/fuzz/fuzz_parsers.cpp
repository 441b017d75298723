// Fuzz target: the readers of capability blobs, of shared readings and the
// text parsers, on arbitrary bytes.
#include "channel.h"
#include "daemon/record-files.h"
#include "loop.h"
#include "net.h"
#include "reading.h"
#include "windows-private.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Each input goes to one group of parsers, picked by its first byte modulo five; the second byte
// is a small number that serves as an id or a buffer size, and the rest is the payload. The
// payload is at hand both as raw bytes and as text. Where accepted input must have a certain
// property, the case traps if it does not hold; elsewhere the results are dropped and only a crash
// or a sanitizer report counts.
event_base *ev_base = nullptr;
process_role role = process_role::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t selector = data[0];
    const uint8_t small = data[1];
    data += 2;
    size -= 2;
    std::string text(reinterpret_cast<const char *>(data), size);
    // Cut at the first NUL, so that size() agrees with what readers of c_str() see: the bytes
    // "ab", NUL, "cd" become "ab".
    text.resize(strnlen(text.c_str(), text.size()));

    switch (selector % 5) {
    case 4: {
        // What the daemon reads from a child or from disk: a reading as it
        // receives it, and each record it holds as a client process takes
        // it; a channel record; a record file.
        const std::string_view bytes(reinterpret_cast<const char *>(data), size);
        // Refusing the bytes is fine, but a server message that is accepted must carry a valid
        // name and a port from 1 to 65535.
        if (auto m = decode_chan_message({data, size}))
            if (m->kind == CHAN_SERVER && (!server_name_ok(m->server) || m->port <= 0 || m->port > 65535))
                __builtin_trap();
        std::string why;
        if (auto rec = parse_record(bytes, why))
            if (rec->pid <= 0 || rec->of.who.name.empty() || rec->jobs.size() > RECORD_MAX_JOBS)
                __builtin_trap();
        if (auto r = decode_reading(bytes)) {
            for (const auto &d : r->dests)
                caps_length_in_block(reinterpret_cast<const uint8_t *>(d.caps.data()), d.caps.size());
            // Encoding must give back the very bytes that were decoded, so the decoder may accept
            // a reading in one form only.
            if (encode_reading(*r) != bytes)
                __builtin_trap();
        }
        break;
    }
    case 0: {
        uint32_t x, y;
        parse_resolution_text(text.c_str(), &x, &y);
        break;
    }
    case 1: {
        uint32_t w, l;
        media_size_from_name(text.c_str(), &w, &l);
        media_display_name(text.c_str());
        break;
    }
    case 2: {
        // One zero unit more than the payload fills, so the text is terminated; an odd last byte
        // is dropped. Five bytes give three units, two of them filled.
        std::vector<uint16_t> units(size / 2 + 1, 0);
        std::memcpy(units.data(), data, size / 2 * 2);
        // From 1 to 80 bytes of room, so that cutting short is exercised down to space for the
        // terminator alone.
        std::vector<char> out(small % 80 + 1);
        utf16_to_utf8(units.data(), units.size(), out.data(), out.size());
        if (std::strlen(out.data()) >= out.size())
            __builtin_trap();
        break;
    }
    default: {
        // A blob of arbitrary content whose counts fit the bytes it has,
        // with its media_keywords appendix, as get_caps makes them.
        std::vector<uint8_t> blob(data, data + size);
        // The counts are read from the header, so shorter input is padded with zeros to a whole
        // header first.
        blob.resize(std::max<size_t>(blob.size(), caps_header_at::size), 0);
        uint64_t room = blob.size() - caps_header_at::size;
        // Taking the count modulo the number of entries that fit, plus one, keeps it in range:
        // with 100 bytes of room and 30 per entry, 100 / 30 + 1 = 4 allows 0 to 3. Each medium
        // also pays for its keyword in the appendix, and what a table takes is subtracted before
        // the next count is limited.
        uint32_t m = get_u32(blob.data() + caps_header_at::media_count) %
                     static_cast<uint32_t>(room / (caps_media_at::size + MEDIA_KEYWORD_SIZE) + 1);
        room -= uint64_t{m} * (caps_media_at::size + MEDIA_KEYWORD_SIZE);
        uint32_t s = get_u32(blob.data() + caps_header_at::source_count) %
                     static_cast<uint32_t>(room / caps_source_at::size + 1);
        room -= uint64_t{s} * caps_source_at::size;
        uint32_t r = get_u32(blob.data() + caps_header_at::resolution_count) %
                     static_cast<uint32_t>(room / caps_resolution_at::size + 1);
        put_u32(blob.data() + caps_header_at::media_count, m);
        put_u32(blob.data() + caps_header_at::source_count, s);
        put_u32(blob.data() + caps_header_at::resolution_count, r);
        char dst[64];
        size_t dst_size = small % sizeof dst + 1;
        uint16_t form[FORM_NAME_UNITS] = {};
        std::memcpy(form, data, std::min(size, sizeof form));
        get_media_name_by_form_name_from_caps(blob.data(), form, dst, dst_size);
        get_media_name_by_id_from_caps(blob.data(), static_cast<uint16_t>(small), dst, dst_size);
        get_source_name_by_id_from_caps(blob.data(), small % 8, dst, dst_size);
        uint32_t x, y;
        default_resolution(blob.data(), &x, &y);
        break;
    }
    }
    return 0;
}
