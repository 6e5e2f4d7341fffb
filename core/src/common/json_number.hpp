#pragma once
// Shortest round-trip decimal forms of a double: the JSON form written by the writers
// ("1.5", "1e20", "0.0001") and the display form used in reader messages ("1.5",
// "100000000000000000000.0").

#include <string>

namespace kelvanor::common::json {

std::string format_json_float(double value);
std::string format_display_float(double value);

}  // namespace kelvanor::common::json
