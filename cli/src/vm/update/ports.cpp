// The reading of a fleet failure.

#include "cli/src/vm/update/ports.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/vm/update/rollback_record.hpp"

namespace tavrel {

bool fleet_does_not_know(const CommandError& error) {
  return error.data && error.data->is_object() && error.data->value(kFleetUnknownKey, false) == true;
}

}  // namespace tavrel
