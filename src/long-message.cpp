// A long message of a connection, put together as it arrives.
#include "long-message.h"

#include "log.h"

#include <event2/buffer.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>


// Makes room in the long message for `piece` more bytes, its memory
// granted from the user's share: false when there is no memory (logged);
// a message the share cannot hold is marked refused instead.
bool make_room(long_message &m, size_t piece)
{
    if (m.size + piece <= m.capacity)
        return true;
    const size_t want = std::min(m.needed, std::max({m.capacity * 2, m.size + piece, LONG_MESSAGE}));
    if (!m.grant.grow(want - m.capacity)) {
        LOGW("a message of %zu bytes refused: the memory left to the user does not hold it", m.needed);
        m.refused = true;
        if (m.size != 0)
            std::memcpy(m.head, m.data.get(), std::min(m.size, REFUSED_HEAD));
        m.data.reset();
        m.grant.reset();
        m.capacity = 0;
        return true;
    }
    auto *grown = static_cast<uint8_t *>(std::realloc(m.data.get(), want));
    if (!grown) {
        LOGE("no free memory");
        return false;
    }
    m.data.release();
    m.data.reset(grown);
    m.capacity = want;
    return true;
}

// Moves what has arrived of the long message out of the input buffer, the
// message's memory growing with what arrives, not with what it announces.
bool take_arriving(long_message &m, evbuffer *input)
{
    for (size_t available = evbuffer_get_length(input); available > 0 && m.size < m.needed;
         available = evbuffer_get_length(input)) {
        const size_t piece = std::min({available, m.needed - m.size, LONG_MESSAGE_PIECE});
        if (m.refused) {
            if (m.size < REFUSED_HEAD)
                evbuffer_copyout(input, m.head + m.size, std::min(piece, REFUSED_HEAD - m.size));
            if (evbuffer_drain(input, piece) != 0) {
                LOGE("unable to drain buffer");
                return false;
            }
            m.size += piece;
            continue;
        }
        if (!make_room(m, piece))
            return false;
        if (m.refused)
            continue;
        if (evbuffer_remove(input, m.data.get() + m.size, piece) != static_cast<int>(piece)) {
            LOGE("unable to drain buffer");
            return false;
        }
        m.size += piece;
    }
    return true;
}

// Then reads the rest of it from the socket straight into the message, as
// much as the socket holds at a time, where the input buffer would take it
// in a few kilobytes each turn of the loop. What the socket holds once
// nothing more is there for the message (the end, an error) is left to the
// buffer's own reading.
bool read_arriving(long_message &m, evutil_socket_t fd)
{
    while (!m.refused && m.size < m.needed) {
        const size_t piece = std::min(m.needed - m.size, LONG_MESSAGE_PIECE);
        if (!make_room(m, piece))
            return false;
        if (m.refused)
            break;
        const ssize_t n = recv(fd, m.data.get() + m.size, std::min(piece, m.capacity - m.size), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        m.size += static_cast<size_t>(n);
    }
    return true;
}
