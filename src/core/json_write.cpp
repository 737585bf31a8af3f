/*
 * Serializes ordered JSON trees as pretty or compact text, replacing invalid UTF-8.
 */
#include "core/json_write.h"

namespace quilby::json {

std::string pretty(const Ordered& value) { return value.dump(2, ' ', false, Ordered::error_handler_t::replace); }

std::string compact(const Ordered& value) { return value.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace quilby::json
