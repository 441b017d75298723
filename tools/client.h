// Client side of the service's protocol: connect, handshake, messages, printer list.
#pragma once

#include <sys/types.h>

#include "net.h"

#include <sys/socket.h>

#include <cstdint>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zclient {

/// One complete message as received.
struct message {
    msg_header header;
    std::vector<uint8_t> payload;
};

/// One printer_info record.
struct printer {
    uint32_t id = 0;
    bool is_default = false;
    std::string name;
    std::vector<uint8_t> caps;
};

/// A capability blob decoded.
struct caps_media {
    uint16_t paper = 0, kind = 0;
    uint32_t length = 0, width = 0;
    std::string form_name;
};
struct caps_source {
    uint16_t id = 0;
    std::string name;
};
struct caps_resolution {
    uint32_t x_dpi = 0, y_dpi = 0;
};
struct caps_defaults {
    uint32_t fields = 0;
    uint16_t orientation = 0, paper_size = 0, paper_length = 0, paper_width = 0,
             default_source = 0, print_quality = 0, color = 0, duplex = 0, y_resolution = 0,
             collate = 0;
    std::string form_name;
};
struct caps {
    caps_defaults defaults;
    uint32_t color_supported = 0, collate_supported = 0, duplex_supported = 0, fields = 0;
    uint32_t min_width = 0, min_length = 0, max_width = 0, max_length = 0;
    std::vector<caps_media> media;
    std::vector<caps_source> sources;
    std::vector<caps_resolution> resolutions;
};
/// Decodes a blob; nothing when its counts do not match its length.
std::optional<caps> parse_caps(std::span<const uint8_t> blob);

/// Windows-style job settings of a start-doc message; a field is sent only
/// with its bit in `fields` (JS_*), except duplex, color and default_source.
struct job_settings {
    uint32_t copies = 0;
    uint16_t paper_size = 0;
    uint32_t paper_width = 0, paper_length = 0;
    uint16_t x_resolution = 0, y_resolution = 0;
    uint16_t duplex = 0, orientation = 0, collate = 0;
    uint32_t default_source = 0;
    uint16_t color = 0;
    uint32_t fields = 0;
    uint16_t scale = 0;
};

/// A surface query.
struct surface_query {
    uint32_t printer_id = 0, fields = 0;
    uint16_t paper_size = 0;
    uint32_t paper_width = 0, paper_length = 0;
    uint16_t x_resolution = 0, y_resolution = 0, orientation = 0, scale = 0;
    std::string form_name;
};

/// A surface reply.
struct surface_info {
    uint32_t phys_width_mm = 0, phys_height_mm = 0, printable_width = 0, printable_height = 0;
    uint32_t x_dpi = 0, y_dpi = 0, phys_width = 0, phys_height = 0, offset_x = 0, offset_y = 0;
    uint32_t scale_x = 0, scale_y = 0, bits_per_pixel = 0;
};

/// The start-doc payload: key, printer, settings and an empty field list.
std::vector<uint8_t> encode_start_doc(uint32_t key, uint32_t printer_id, const job_settings &s);
/// A page payload carrying `image` in a TAG_IMAGE field.
std::vector<uint8_t> encode_page(uint32_t key, std::span<const uint8_t> image);
std::vector<uint8_t> encode_surface_query(const surface_query &q);
std::optional<surface_info> parse_surface_info(std::span<const uint8_t> payload);
/// Two 32-bit values, as end-doc and job-control payloads are.
std::vector<uint8_t> encode_pair(uint32_t a, uint32_t b);

/// A header status in words: how a job ended, or why a handshake or a
/// surface query was refused.
const char *status_text(int8_t status);

/// The 13-byte header followed by the payload.
std::vector<uint8_t> encode_message(uint32_t cmd, int8_t status, std::span<const uint8_t> payload,
                                    uint32_t req_id = 0);
/// A client handshake record.
std::vector<uint8_t> encode_handshake(uint32_t proto_version, const char *version_text,
                                      uint32_t flags);
/// Parses one printer_info at the start of `data`; its size in `consumed`.
std::optional<printer> parse_printer_info(std::span<const uint8_t> data, size_t &consumed);
/// Parses a printer-list payload (count, then records).
std::optional<std::vector<printer>> parse_printer_list(std::span<const uint8_t> payload);

/// A TIFF's image directories (its pages), in order: the chain from the
/// header, ended by a next offset of 0 (complete), by a directory that does
/// not fit the file or comes round again (damaged: the directories before
/// it), or by more than MAX_TIFF_PAGES directories (too_many).
constexpr size_t MAX_TIFF_PAGES = 10000;
struct tiff_chain {
    std::vector<uint32_t> directories;
    enum { complete, damaged, too_many } end = complete;
};
tiff_chain tiff_directories(std::span<const uint8_t> tiff);
/// One page of a TIFF as a TIFF of that page alone: the file with its
/// header pointing at the page's `directory` (one of tiff_directories'),
/// whose next offset becomes 0; 0 gives the file as it is.
std::vector<uint8_t> tiff_page(std::span<const uint8_t> tiff, uint32_t directory);

/// Who must hold the service's socket: root, or, for a service run
/// unprivileged, the account that ZOZERODE_SERVICE_USER names (a user name
/// or a uid). Nothing when the setting names no account.
std::optional<uid_t> service_uid();
/// Checks the process that holds the socket `fd` reached (SO_PEERCRED):
/// nothing when it is the service's user; else what is wrong, in words
/// that name that process and its uid. Call before sending a byte.
std::optional<std::string> foreign_service(int fd);

class connection {
public:
    /// Connects to the service's abstract socket; `addr_len` other than 12
    /// addresses another name (used to show that only the exact one listens).
    static std::optional<connection> open(socklen_t addr_len = 12);
    /// Takes over an already connected socket.
    static connection adopt(int fd);
    /// Connects without waiting: the socket in `fd` (also on failure), and
    /// 0 when the connect went through or waits in the service's queue, or
    /// the errno of the attempt (EAGAIN: the queue is full).
    static int connect_nonblocking(int &fd);

    connection(connection &&other) noexcept;
    connection &operator=(connection &&other) noexcept;
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;
    ~connection();

    int fd() const { return fd_; }
    /// Sends every byte; false on failure, with errno EAGAIN when the
    /// deadline set with send_within passed first.
    bool send_bytes(std::span<const uint8_t> bytes);
    /// Every send from now on ends by `deadline` (nothing: sends wait as
    /// long as they must).
    void send_within(std::optional<std::chrono::steady_clock::time_point> deadline);
    bool send(uint32_t cmd, int8_t status, std::span<const uint8_t> payload, uint32_t req_id = 0);
    /// The next message, or nothing on time-out or when the service closed.
    std::optional<message> read(int timeout_ms);
    /// True once the service has closed the connection within the time.
    bool wait_closed(int timeout_ms);
    bool closed() const { return closed_; }

    /// Full opening: reads the service handshake, sends ours, reads the
    /// status reply and, when it is 0, confirms. The reply's status, or -1.
    /// The flags ask by default for CUPS's job ids in job-completed
    /// messages (see wait_completed).
    int handshake(uint32_t proto_version = PROTO_VERSION, uint32_t flags = HANDSHAKE_REQUIRED | HANDSHAKE_JOB_IDS,
                  int timeout_ms = 5000);
    /// The version text and protocol version of the service's handshake.
    const std::string &service_version() const { return service_version_; }
    uint32_t service_protocol() const { return service_protocol_; }
    /// The process that listened on the socket this connection reached:
    /// the daemon; 0 where the kernel does not tell.
    pid_t service_pid() const;
    bool start_doc(uint32_t key, uint32_t printer_id, const job_settings &s);
    bool page(uint32_t key, std::span<const uint8_t> image);
    bool end_doc(uint32_t key, uint32_t total);
    bool job_ctl(uint32_t key, uint32_t code);
    /// Waits for the job-completed message of `key`; its status (STATUS_OK,
    /// or how the job failed), or nothing on time-out. Other messages that
    /// arrive meanwhile are kept for later reads.
    /// The job's id in CUPS, which the message carries for a connection
    /// whose handshake asked for it (else 0), in `cups_job_id`.
    std::optional<int8_t> wait_completed(uint32_t key, int timeout_ms,
                                         uint32_t *cups_job_id = nullptr);
    /// Sends a surface query and waits for its reply; the reply's status in
    /// `status`, the record when it is 0.
    std::optional<surface_info> query_surface(const surface_query &q, int8_t &status,
                                              uint32_t req_id = 1, int timeout_ms = 10000);

    /// Requests the printer list and waits for it.
    std::optional<std::vector<printer>> printer_list(uint32_t req_id = 1, int timeout_ms = 10000);

private:
    explicit connection(int fd) : fd_(fd) {}
    std::optional<message> take_buffered();
    // Waits for the first message matching `pred`, keeping the others.
    template <typename Pred>
    std::optional<message> wait_for(Pred pred, int timeout_ms);
    int fd_ = -1;
    bool closed_ = false;
    std::vector<uint8_t> in_;
    std::vector<message> held_;
    std::string service_version_;
    uint32_t service_protocol_ = 0;
    std::optional<std::chrono::steady_clock::time_point> send_deadline_;
};

} // namespace zclient
