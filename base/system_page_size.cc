// The system's memory page size (declared in file_helpers.h).
#include <unistd.h>

#include "base/file_helpers.h"

int64_t system_page_size() { return static_cast<int64_t>(sysconf(_SC_PAGESIZE)); }
