#pragma once
// What the look into the site VM offers the doctor: the local site's report.

#include "cli/src/vm/site_health/local_site.hpp"
