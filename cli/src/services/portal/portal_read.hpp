#pragma once
// The read road: `PortalRead` and its senders live with the plain request (portal_request.hpp),
// whose method only they and the change road (portal_change.hpp) can make.

#include "cli/src/services/portal/portal_request.hpp"
