// Bounds and time-outs of the service.
#include "bounds.h"

service_limits &limits()
{
    static service_limits in_force;
    return in_force;
}
