// The bounds of a page's decode and the faults found in it.
#include "image-reader.h"

#include "log.h"
#include "tiff-wrapper.h"

#include <cstdio>
#include <string>
#include <utility>

namespace {

// What was wrong with the page image being decoded, and its kind.
image_fault current_fault;
// Plain process-wide state, like the fault above: one page's faults are kept at a time, and
// opening the next page replaces them.
image_kind current_kind = image_kind::none;

} // namespace

void start_image(image_kind kind)
{
    // Clearing both records matters because the first fault wins: a leftover one would be told for
    // this page. For a TIFF, any message the TIFF layer still holds is taken and dropped for the
    // same reason.
    current_fault = {};
    current_kind = kind;
    if (kind == image_kind::tiff)
        ltiff_take_error();
}

// To be asked once a page has failed: with nothing recorded it still answers damaged, never none.
// A TIFF message taken here is not stored in the current fault.
image_fault last_image_fault()
{
    if (current_fault.kind != image_fault_kind::none)
        return current_fault;
    if (current_kind == image_kind::tiff) {
        const std::string error = ltiff_take_error();
        return {image_fault_kind::damaged, error.empty() ? "damaged TIFF" : "damaged TIFF (" + error + ")"};
    }
    return {image_fault_kind::damaged, current_kind == image_kind::jpeg ? "damaged JPEG" : "not a JPEG or TIFF image"};
}

void note_image_fault(image_fault_kind kind, std::string text)
{
    // Later faults are mostly consequences, so a size refusal is not overwritten by the decode
    // failure that follows it.
    if (current_fault.kind == image_fault_kind::none)
        current_fault = {kind, std::move(text)};
}

bool size_allowed(uint64_t width, uint64_t height)
{
    if (width == 0 || height == 0) {
        note_image_fault(image_fault_kind::damaged, "an image of no pixels");
        return false;
    }
    // Both sides are bounded before multiplying, so the product stays below 2^62 and cannot wrap.
    // 9921 x 14031 gives 139,201,551 and passes; 14033 x 19850 gives 278,555,050 and is refused.
    if (width <= INT32_MAX && height <= INT32_MAX && width * height <= MAX_IMAGE_PIXELS)
        return true;
    char text[160];
    std::snprintf(text, sizeof text, "%llu x %llu pixels, more than the %llu million allowed",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(MAX_IMAGE_PIXELS / 1000000));
    note_image_fault(image_fault_kind::too_large, text);
    return false;
}

bool reserve_decode_memory(memory_grant &grant, uint64_t bytes, const char *what)
{
    if (bytes > limits().page_memory) {
        LOGE("page needs %llu bytes of %s to decode, more than the %llu allowed: refused",
             static_cast<unsigned long long>(bytes), what,
             static_cast<unsigned long long>(limits().page_memory));
        // The shift by 20 rounds down to whole MiB: 300,000,000 bytes are told as 286.
        note_image_fault(image_fault_kind::too_large,
                         "needs " + std::to_string(bytes >> 20) + " MiB to decode, more than the " +
                             std::to_string(limits().page_memory >> 20) + " MiB allowed");
        return false;
    }
    if (!grant.grow(bytes)) {
        // Asked right after the failed grow, since it tells of the latest refusal. Only a shortage
        // across all users is reported as busy; the user's own limit counts as too large.
        const bool others = budget_last_refusal() == budget_refusal::all;
        LOGE("page needs %llu bytes of %s to decode, more than the memory left to %s: refused",
             static_cast<unsigned long long>(bytes), what, others ? "all users" : "the user");
        if (others)
            note_image_fault(image_fault_kind::busy,
                             "needs " + std::to_string(bytes >> 20) +
                                 " MiB to decode, and the service's memory is held by other pages printing now");
        else
            note_image_fault(image_fault_kind::too_large,
                             "needs " + std::to_string(bytes >> 20) +
                                 " MiB to decode, more than the memory left to its user");
        return false;
    }
    return true;
}
