// One connection of the client protocol: the job-completed message.
#include "net-client.h"

#include "log.h"

#include <event2/bufferevent.h>

#include <algorithm>

int send_job_completed(net_client *client, uint32_t key, job_end end)
{
    // Unsolicited messages carry req_id 0 but for a client that asked.
    const uint32_t req_id = client->wants_job_ids ? static_cast<uint32_t>(std::max(end.cups_job_id, 0)) : 0;
    if (send_header(client->bev.get(), CMD_JOB_CTL, end.status, 8, req_id) != 0)
        return -1;
    uint8_t payload[8];
    put_u32(payload, key);
    put_u32(payload + 4, JOB_CTL_COMPLETED);
    if (bufferevent_write(client->bev.get(), payload, sizeof payload) != 0) {
        LOGE("unable to send");
        return -1;
    }
    return 0;
}
