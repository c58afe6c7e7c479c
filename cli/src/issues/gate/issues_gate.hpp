#pragma once
// What the merge gate offers the later stages: a change's classes and sizes, the rules and
// their reasons over one merge request's evidence, and the gate pass itself.

#include "cli/src/issues/gate/gate_changes.hpp"
#include "cli/src/issues/gate/gate_pass.hpp"
#include "cli/src/issues/gate/gate_reasons.hpp"
#include "cli/src/issues/gate/gate_rules.hpp"
