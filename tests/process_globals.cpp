// The process globals that the service's main.cpp defines, for tests that
// link the service's code without its main().
#include "main.h"

event_base *ev_base = nullptr;
int client_process = 0;
