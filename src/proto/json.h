// The JSON form of messages, for log lines: compact, members in declaration
// order, fields at their defaults left out, enumerations by proto name.
//
// A value an enumeration has no member for cannot be named, and the whole
// rendering fails with "Invalid variant N".
#pragma once

#include <string>

#include "core/result.h"
#include "proto/schema.h"

namespace torva::proto {

// Appends the message's object to `out`. On failure `out` holds an
// unfinished prefix the caller discards.
Result<void> render_json(const gpb::Message &message, std::string &out);

// The message's object as a new text.
Result<std::string> to_json(const gpb::Message &message);

// Pieces of the rendering, for other renderers of the same values.
void append_json_string(std::string &out, std::string_view text);
void append_base64(std::string &out, std::string_view bytes); // without quotes
void append_json_float(std::string &out, float value);

} // namespace torva::proto
