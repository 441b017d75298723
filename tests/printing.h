// Helpers of the tests that print through the service into the private CUPS.
#pragma once

#include "client.h"
#include "page.h"

#include <cups/cups.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace printing {

/// The header every document starts with.
constexpr const char *HEADER = "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n"
                               "%%BeginProlog\n%%EndProlog\n%%BeginSetup\n%%EndSetup\n";

/// Binds libjpeg and libtiff in this process, as the service does: fixtures
/// are encoded and expected pages decoded through them. True on success.
bool bind_image_libraries();
/// Runs a shell command quietly; its exit status.
int run(const std::string &command);
/// The page text the service must write for an image, on A4 portrait
/// unless `area` says otherwise.
std::string page_text(const std::vector<uint8_t> &image, const ps_page_area &area = {});
/// The document the service must send for these page texts: the header,
/// each page behind its page comment, and the trailer with the count.
std::string document(const std::vector<std::string> &pages);

struct cups_job {
    int id = 0;
    ipp_jstate_t state = IPP_JSTATE_PENDING;
    std::string title;
};
/// Every job of a queue, oldest first.
std::vector<cups_job> jobs_of(const std::string &queue);
/// The document CUPS spooled for a job.
std::string spooled(int job_id);
/// Job attributes as CUPS recorded them, as text by name.
std::map<std::string, std::string> job_attributes(int job_id);
/// Waits until a job of the queue is in `state`.
bool wait_state(const std::string &queue, int job_id, ipp_jstate_t state, int ms);

/// A connection that has completed its handshake and the id the service
/// gives `queue` (0, with a failure, when it has none).
std::pair<zclient::connection, uint32_t> ready_on(const std::string &queue);

} // namespace printing
