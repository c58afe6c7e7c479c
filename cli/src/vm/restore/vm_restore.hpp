#pragma once
// What the VM stack's restore offers the rest of the program: the site's developer SQL login (its
// guest script, kept record and reader).

#include "cli/src/vm/restore/sql_login.hpp"
