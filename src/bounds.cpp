// Bounds and time-outs of the service.
#include "bounds.h"

// Holds the process-wide limits and the memory budget, passing reserve and release calls on to
// whatever functions were installed last.
service_limits &limits()
{
    static service_limits in_force;
    return in_force;
}

namespace {
memory_budget budget;
}

void set_memory_budget(memory_budget b)
{
    budget = b;
}

bool budget_reserve(uint64_t bytes)
{
    return !budget.reserve || budget.reserve(bytes);
}

void budget_release(uint64_t bytes)
{
    if (budget.release)
        budget.release(bytes);
}
