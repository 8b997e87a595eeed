#include "ipu/host_api/job_test_fixture.h"
