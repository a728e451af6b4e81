// The debug text of messages, the form log lines show decoded messages in:
// every field in declaration order, defaults included, e.g.
//
//   MtrOtaResp { cmd_code: OtacmdSendFwInfo, cmd_status: OkFwInfo,
//                cmd_extra_info: Some(ExtraInfo { extra: Some(NextOffsetExpected(512)) }) }
//
// (on one line). Absent sub-messages print "None", present ones "Some(...)";
// enumeration values print their debug text, or their number when they are
// not a member; bytes and lists print as "[1, 2, 3]"; masked fields print a
// fixed mask. Unlike the JSON form this rendering cannot fail.
#pragma once

#include <string>
#include <string_view>

#include "proto/schema.h"

namespace torva::proto {

// Appends the message's debug text to `out`.
void render_debug(const gpb::Message &message, std::string &out);

// The message's debug text as a new text.
std::string debug_text(const gpb::Message &message);

// Pieces of the rendering, for other debug texts of the same values.
void append_debug_string(std::string &out, std::string_view text); // quoted and escaped
void append_debug_float(std::string &out, float value);

} // namespace torva::proto
