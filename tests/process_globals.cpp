// The process globals that the service's main.cpp defines, for tests that
// link the service's code without its main().
#include "loop.h"

event_base *ev_base = nullptr;
process_role role = process_role::daemon;
