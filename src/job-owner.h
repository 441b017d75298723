// Whose a job is: the connection that started it, as its caller names it.
#pragma once

#include <cstdint>

enum class job_owner : uintptr_t {};
