// Helpers of the tests that print through the service into the private CUPS.
#pragma once

#include <cups/cups.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace printing {

constexpr const char *HEADER = "%!PS-Adobe-3.0\n%%Pages: (atend)\n";
constexpr const char *TRAILER = "%%EOF\n";

/// Binds libjpeg and libtiff in this process, as the service does: fixtures
/// are encoded and expected pages decoded through them. True on success.
bool bind_image_libraries();
/// Runs a shell command quietly; its exit status.
int run(const std::string &command);
/// The page text the service must write for an image.
std::string page_text(const std::vector<uint8_t> &image);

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

} // namespace printing
