// A long message (a page image) of a connection, put together as it
// arrives, its memory granted from the user's share as it grows.
#pragma once

#include "bounds.h"
#include "handles.h"

#include <event2/util.h>

#include <cstddef>
#include <cstdint>

struct evbuffer;

// A long message (a page image) put together as it arrives: the input
// buffer hands its bytes over in pieces, so the message is held once, not
// once in the input buffer and again when it is made contiguous.
// Its memory is granted from the user's budget as it grows; a message that
// the budget cannot hold is read to its end and dropped, keeping only its
// first bytes to say what it was.
constexpr size_t REFUSED_HEAD = 64;
struct long_message {
    malloc_ptr<uint8_t> data;
    size_t size = 0, capacity = 0, needed = 0;
    memory_grant grant;
    bool refused = false;
    uint8_t head[REFUSED_HEAD] = {};
};

/// Messages from this length on are put together as they arrive; the
/// input buffer gives them up this much at a time.
constexpr size_t LONG_MESSAGE = 256 * 1024;
constexpr size_t LONG_MESSAGE_PIECE = 256 * 1024;
/// Makes room in the long message for `piece` more bytes, its memory
/// granted from the user's share: false when there is no memory (logged);
/// a message the share cannot hold is marked refused instead.
bool make_room(long_message &m, size_t piece);
/// Moves what has arrived of the long message out of the input buffer, the
/// message's memory growing with what arrives, not with what it announces.
bool take_arriving(long_message &m, evbuffer *input);
/// Then reads the rest of it from the socket straight into the message, as
/// much as the socket holds at a time; what the socket holds once nothing
/// more is there for the message (the end, an error) is left to the
/// buffer's own reading.
bool read_arriving(long_message &m, evutil_socket_t fd);
