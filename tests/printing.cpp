// Helpers of the tests that print through the service into the private CUPS.
#include "printing.h"

#include "page.h"
#include "harness.h"
#include "image.h"
#include "jpeg-wrapper.h"
#include "log.h"
#include "tiff-wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace printing {

// The calls short-circuit, so a failed log_init leaves both libraries unopened. Call this before
// page_text, whose decoding depends on them.
bool bind_image_libraries()
{
    return log_init(plgr) == 0 && ltiff_open(plgr) == 0 && ljpeg_open(plgr) == 0;
}

int run(const std::string &command)
{
    // Stdout is redirected first and stderr then follows it, so both are discarded. Compare the
    // result with 0: on Linux, exit code 1 comes back from std::system as 256.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string page_text(const std::vector<uint8_t> &image, const ps_page_area &area)
{
    int w = 0, h = 0;
    std::unique_ptr<uint8_t, decltype(&std::free)> rgb(
        image_to_rgb(image.data(), image.size(), &w, &h), &std::free);
    EXPECT_TRUE(rgb);
    char *text = nullptr;
    size_t len = 0;
    // The page buffer is handed over to this function, which copies it by its length and then
    // frees it.
    EXPECT_EQ(generate_ps_page(&text, &len, rgb.get(), w, h, area), 0);
    std::string out(text, len);
    std::free(text);
    return out;
}

std::string document(const std::vector<std::string> &pages)
{
    std::string doc = HEADER;
    // Pages count from 1, so two pages get "%%Page: 1 1" and "%%Page: 2 2", and the trailer
    // supplies the total that HEADER defers with "(atend)".
    for (size_t i = 0; i < pages.size(); ++i)
        doc += "%%Page: " + std::to_string(i + 1) + " " + std::to_string(i + 1) + "\n" + pages[i];
    return doc + "%%Trailer\n%%Pages: " + std::to_string(pages.size()) + "\n%%EOF\n";
}

std::vector<cups_job> jobs_of(const std::string &queue)
{
    cups_job_t *jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::vector<cups_job> out;
    // A failed query returns a negative count, which skips the loop and yields an empty list.
    for (int i = 0; i < n; ++i)
        out.push_back({jobs[i].id, jobs[i].state, jobs[i].title ? jobs[i].title : ""});
    cupsFreeJobs(n, jobs);
    // CUPS hands out rising job ids, so ordering by id puts the oldest job first.
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.id < b.id; });
    return out;
}

std::string spooled(int job_id)
{
    char name[32];
    // The id is padded to five digits: job 42 gives "/d00042-001", the job's first document.
    std::snprintf(name, sizeof name, "/d%05d-001", job_id);
    return harness::read_file(std::string(CUPS_SANDBOX_DIR) + "/spool" + name);
}

// Job attributes as CUPS recorded them, as text by name.
std::map<std::string, std::string> job_attributes(int job_id)
{
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    std::string uri = "ipp://localhost/jobs/" + std::to_string(job_id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
    std::map<std::string, std::string> out;
    for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        // Attributes without a name are separators between groups in the response.
        if (!ippGetName(a))
            continue;
        char text[1024];
        ippAttributeString(a, text, sizeof text);
        // A repeated name keeps its last value, and values are cut at 1023 characters.
        out[ippGetName(a)] = text;
    }
    ippDelete(response);
    return out;
}

bool wait_state(const std::string &queue, int job_id, ipp_jstate_t state, int ms)
{
    return harness::eventually(
        [&] {
            // Each poll asks CUPS again; a job not listed yet counts as not there and the wait
            // goes on.
            for (const auto &j : jobs_of(queue))
                if (j.id == job_id)
                    return j.state == state;
            return false;
        },
        ms);
}

std::pair<zclient::connection, uint32_t> ready_on(const std::string &queue)
{
    auto c = zclient::connection::open();
    EXPECT_TRUE(c);
    // EXPECT_TRUE records the failure but does not stop, so this return keeps an empty optional
    // from being dereferenced.
    if (!c)
        return {zclient::connection::adopt(-1), 0};
    EXPECT_EQ(c->handshake(), 0);
    auto list = c->printer_list();
    uint32_t id = 0;
    // A missing list is treated as an empty one, leaving the id at 0 for the check below.
    for (const auto &p : list ? *list : std::vector<zclient::printer>{})
        if (p.name == queue)
            id = p.id;
    EXPECT_NE(id, 0u);
    return {std::move(*c), id};
}

} // namespace printing
