// Fault injection into the real CUPS library of a service a test starts
// (LD_PRELOAD): the information of one destination cannot be read while a
// flag file exists, as when the scheduler has a hiccup during a scan; and
// with ZOZERODE_TEST_FAIL_HOLD set, every Hold-Job request goes unanswered.
#include <cups/cups.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" cups_dinfo_t *cupsCopyDestInfo(http_t *http, cups_dest_t *dest)
{
    using fn = cups_dinfo_t *(*)(http_t *, cups_dest_t *);
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "cupsCopyDestInfo"));
    const char *name = std::getenv("ZOZERODE_TEST_FAIL_DEST_INFO");
    const char *flag = std::getenv("ZOZERODE_TEST_FAIL_FLAG");
    if (name && flag && dest && dest->name && std::strcmp(dest->name, name) == 0 &&
        access(flag, F_OK) == 0)
        return nullptr;
    return real ? real(http, dest) : nullptr;
}

extern "C" ipp_t *cupsDoRequest(http_t *http, ipp_t *request, const char *resource)
{
    using fn = ipp_t *(*)(http_t *, ipp_t *, const char *);
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "cupsDoRequest"));
    if (request && ippGetOperation(request) == IPP_OP_HOLD_JOB && std::getenv("ZOZERODE_TEST_FAIL_HOLD")) {
        ippDelete(request);
        return nullptr;
    }
    return real ? real(http, request, resource) : nullptr;
}
