// Printer registry and print jobs of a client process.
#include "devs.h"

// The registry is filled from CUPS once printer enumeration is in place;
// until then it is empty and there are no jobs.
int devs_rescan()
{
    return 0;
}

int devs_map(devs_map_cb, void *)
{
    return 0;
}

void job_remove_all(net_client *)
{
}
