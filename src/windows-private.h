// Helpers of the Windows printing terms that only the tests reach from
// outside: paper and media lookups, resolution texts.
#pragma once

#include "cups-media.h"
#include "papers.h"
#include "windows.h"

/// The text of a "printer-resolution" option; empty when both are 0.
void format_resolution(char *buf, size_t buf_size, int x, int y);
