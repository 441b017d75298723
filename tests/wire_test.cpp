// The protocol on the wire as a client sees it, written out byte by byte
// here rather than through the service's own layout constants; and the
// edges of framing and of the page count that only the wire shows.
#include "client.h"
#include "harness.h"
#include "images.h"
#include "printing.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using harness::service;
using zclient::connection;

namespace {

// Exactly `n` bytes from the socket, or fewer when it ends or time runs out.
std::vector<uint8_t> read_exactly(int fd, size_t n, int timeout_ms = 5000)
{
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            break;
        uint8_t buf[512];
        const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool send_all(int fd, const std::vector<uint8_t> &bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::endian::native != std::endian::little)
            GTEST_SKIP() << "the bytes below are written out in little-endian order";
    }
};

TEST_F(Wire, HandshakeAndJobCompletedByteForByte)
{
    auto svc = service::start({"-D", "-v", "debug"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    const int fd = c->fd();

    // The service's handshake: header (cmd 0, status 0, length 40, req 0),
    // protocol 0x00010700, the version text in 32 bytes, flags 1.
    const std::vector<uint8_t> handshake = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x07, 0x01, 0x00, '2',  '.',  '0',  '.',  '1',  '.',  '4',  0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00};
    ASSERT_EQ(handshake.size(), 53u);
    EXPECT_EQ(read_exactly(fd, 53), handshake);

    // Ours in the same form; the reply is a bare header with status 0.
    std::vector<uint8_t> mine = handshake;
    mine[17] = 'x';
    ASSERT_TRUE(send_all(fd, mine));
    const std::vector<uint8_t> agreed = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_exactly(fd, 13), agreed);
    ASSERT_TRUE(send_all(fd, agreed));

    // A start-doc for printer 99, which does not exist, with key
    // 0x0a0b0c0d: 66 bytes (key, printer, job settings, an empty field
    // list). The answer is the job-completed message: cmd 8, status 6,
    // length 8, then the key and code 0.
    std::vector<uint8_t> start_doc = {0x05, 0x00, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> payload(66, 0);
    payload[0] = 0x0d, payload[1] = 0x0c, payload[2] = 0x0b, payload[3] = 0x0a;
    payload[4] = 99;
    start_doc.insert(start_doc.end(), payload.begin(), payload.end());
    ASSERT_TRUE(send_all(fd, start_doc));
    const std::vector<uint8_t> completed = {0x08, 0x00, 0x00, 0x00, 0x06, 0x08, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d,
                                            0x0c, 0x0b, 0x0a, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(read_exactly(fd, 21), completed);
}

// The job-completed message of a printed job: req_id 0 for a client that
// asked for nothing more (flags 1), CUPS's job id for one whose handshake
// set bit 1 (flags 3).
TEST_F(Wire, JobCompletedCarriesTheCupsIdOnlyWhenAsked)
{
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string queue = "wireq" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null"), 0);
    auto svc = service::start({"-D"});
    for (const uint32_t flags : {1u, 3u}) {
        SCOPED_TRACE(flags);
        auto c = connection::open();
        ASSERT_TRUE(c);
        ASSERT_EQ(c->handshake(PROTO_VERSION, flags), 0);
        auto list = c->printer_list();
        ASSERT_TRUE(list);
        uint32_t id = 0;
        for (const auto &p : *list)
            if (p.name == queue)
                id = p.id;
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(c->start_doc(0x01020304, id, {}));
        ASSERT_TRUE(c->page(0x01020304, fixtures::encode_jpeg(fixtures::pattern(11, 7, 3), 11, 7, 3)));
        ASSERT_TRUE(c->end_doc(0x01020304, 1));
        const auto got = read_exactly(c->fd(), 21, 20000);
        const int cups_id = printing::jobs_of(queue).back().id;
        ASSERT_GT(cups_id, 0);
        // Bytes 9 to 12: the id CUPS gave, little-endian, or 0.
        const uint32_t req = flags == 3 ? static_cast<uint32_t>(cups_id) : 0;
        const std::vector<uint8_t> completed = {
            0x08, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, static_cast<uint8_t>(req),
            static_cast<uint8_t>(req >> 8), static_cast<uint8_t>(req >> 16), static_cast<uint8_t>(req >> 24),
            0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(got, completed);
    }
    svc.signal(SIGTERM);
    svc.wait_exit(5000);
    printing::run("lpadmin -x " + queue);
}

// A header begun and not finished is a message that must keep arriving.
TEST_F(Wire, HalfSentHeaderEndsTheConnectionAfterTheIdleTime)
{
    auto svc = service::start({"-D", "-v", "debug", "--idle-timeout", "1"});
    auto c = connection::open();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->handshake(), 0);
    // The first bytes of a header on their own, after the handshake was
    // taken in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<uint8_t> head = {0x09, 0x00, 0x00, 0x00, 0x00};
    ASSERT_TRUE(send_all(c->fd(), head));
    EXPECT_TRUE(c->wait_closed(5000)) << svc.err();
    EXPECT_TRUE(svc.wait_log("a message left unfinished for 1 s", 2000)) << svc.err();
}

// The trailer counts the pages written, whatever end-doc announced.
TEST_F(Wire, TrailerCountsThePagesWritten)
{
    ASSERT_TRUE(printing::bind_image_libraries());
    const std::string queue = "wire" + std::to_string(getpid());
    ASSERT_EQ(printing::run("lpadmin -p " + queue + " -E -v file:///dev/null -m drv:///sample.drv/generic.ppd"), 0);
    {
        auto svc = service::start({"-D", "-v", "debug", "-f", "hex"});
        auto [conn, id] = printing::ready_on(queue);
        ASSERT_NE(id, 0u);
        const auto page = fixtures::encode_jpeg(fixtures::pattern(8, 8, 3), 8, 8, 3);
        ASSERT_TRUE(conn.start_doc(3, id, {}));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(conn.page(3, page));
        ASSERT_TRUE(conn.end_doc(3, 2));
        ASSERT_EQ(conn.wait_completed(3, 20000), STATUS_OK) << svc.err();
        const auto jobs = printing::jobs_of(queue);
        ASSERT_FALSE(jobs.empty());
        const std::string doc = printing::spooled(jobs.back().id);
        const std::string trailer = "%%Trailer\n%%Pages: 3\n%%EOF\n";
        ASSERT_GE(doc.size(), trailer.size());
        EXPECT_EQ(doc.substr(doc.size() - trailer.size()), trailer);

        // A page over the pixel bound: the job-completed message with
        // status 10 and, as its request id, the job's id in CUPS.
        ASSERT_TRUE(conn.start_doc(4, id, {}));
        ASSERT_TRUE(conn.page(4, fixtures::encode_tiff(std::vector<uint8_t>(12, 0), 15001, 10000, 3, false)));
        const auto answer = read_exactly(conn.fd(), 21);
        const auto after = printing::jobs_of(queue);
        ASSERT_FALSE(after.empty());
        const auto cups_id = static_cast<uint32_t>(after.back().id);
        ASSERT_GT(cups_id, static_cast<uint32_t>(jobs.back().id));
        const std::vector<uint8_t> too_large = {0x08, 0x00, 0x00, 0x00, 0x0a, 0x08, 0x00, 0x00, 0x00,
                                                static_cast<uint8_t>(cups_id), static_cast<uint8_t>(cups_id >> 8),
                                                static_cast<uint8_t>(cups_id >> 16), static_cast<uint8_t>(cups_id >> 24),
                                                0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(answer, too_large) << svc.err();
    }
    printing::run("lpadmin -x " + queue);
}

} // namespace
