#pragma once
// What the dispatcher offers the watch: one dispatcher pass and the credentials of its watch.

#include "cli/src/issues/dispatch/dispatch_pass.hpp"
