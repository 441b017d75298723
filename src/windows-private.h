// The Windows printing terms with the helpers that only the tests reach
// from outside: paper and media lookups, resolution texts.
#pragma once

#include "cups-media.h"
#include "papers.h"
#include "windows.h"
