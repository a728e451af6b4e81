// The generated message set and what the schema says beyond names: the
// custom options the renderers read, JSON keys, and libprotobuf's log output.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

// The public C header names three force levels with macros that are also
// value names of ForceControlLevel; keep them out of the generated header
// whatever the include order.
#pragma push_macro("FORCE_LEVEL_SMALL")
#pragma push_macro("FORCE_LEVEL_NORMAL")
#pragma push_macro("FORCE_LEVEL_FULL")
#undef FORCE_LEVEL_SMALL
#undef FORCE_LEVEL_NORMAL
#undef FORCE_LEVEL_FULL
#include "torva_messages.pb.h"
#pragma pop_macro("FORCE_LEVEL_SMALL")
#pragma pop_macro("FORCE_LEVEL_NORMAL")
#pragma pop_macro("FORCE_LEVEL_FULL")

namespace torva::proto {

namespace pb = ::qv_torva_sdk::torva_proto;
namespace gpb = ::google::protobuf;

// What renderings write in place of a masked field's value.
inline constexpr std::string_view kMaskText = "********";

// Where libprotobuf's own messages are logged.
inline constexpr std::string_view kLibprotobufTarget = "qv_torva_sdk::proto::libprotobuf";

// The value's debug text (its `debug_text` option; the proto name when unset).
std::string_view enum_debug_text(const gpb::EnumValueDescriptor &value);

// The type name debug renderings show (`shown_name`, else the message's name).
std::string_view shown_message_name(const gpb::Descriptor &message);

// The field name debug renderings and decode errors use (`shown_field_name`,
// else the field's name).
std::string_view shown_field_name(const gpb::FieldDescriptor &field);

// True for fields whose value is never shown (`masked`).
bool is_masked(const gpb::FieldDescriptor &field);

// The JSON key of a field: underscores removed, a lower-case letter after one
// upper-cased ("fin_2_mtr_map" -> "fin2MtrMap").
std::string json_key(std::string_view field_name);

// An enumeration field's raw number (which need not name a member).
struct EnumNumber {
    int value;
};

// Calls `f` with one value of `field` in `message`: element `index` of a
// list, or the singular value when index < 0. `f` takes int32_t, uint32_t,
// int64_t, uint64_t, bool, float, double, EnumNumber, const std::string &
// (text and bytes alike) and const gpb::Message &, returning one type.
template <typename F>
decltype(auto) visit_field_value(const gpb::Message &message, const gpb::FieldDescriptor &field, int index, F &&f) {
    using FD = gpb::FieldDescriptor;
    const auto *r = message.GetReflection();
    const auto *m = &message;
    const bool rep = index >= 0;
    switch (field.cpp_type()) {
    case FD::CPPTYPE_INT32: return f(rep ? r->GetRepeatedInt32(*m, &field, index) : r->GetInt32(*m, &field));
    case FD::CPPTYPE_UINT32: return f(rep ? r->GetRepeatedUInt32(*m, &field, index) : r->GetUInt32(*m, &field));
    case FD::CPPTYPE_INT64: return f(rep ? r->GetRepeatedInt64(*m, &field, index) : r->GetInt64(*m, &field));
    case FD::CPPTYPE_UINT64: return f(rep ? r->GetRepeatedUInt64(*m, &field, index) : r->GetUInt64(*m, &field));
    case FD::CPPTYPE_BOOL: return f(rep ? r->GetRepeatedBool(*m, &field, index) : r->GetBool(*m, &field));
    case FD::CPPTYPE_FLOAT: return f(rep ? r->GetRepeatedFloat(*m, &field, index) : r->GetFloat(*m, &field));
    case FD::CPPTYPE_DOUBLE: return f(rep ? r->GetRepeatedDouble(*m, &field, index) : r->GetDouble(*m, &field));
    case FD::CPPTYPE_ENUM:
        return f(EnumNumber{rep ? r->GetRepeatedEnumValue(*m, &field, index) : r->GetEnumValue(*m, &field)});
    case FD::CPPTYPE_STRING: {
        std::string scratch;
        return f(rep ? r->GetRepeatedStringReference(*m, &field, index, &scratch)
                     : r->GetStringReference(*m, &field, &scratch));
    }
    case FD::CPPTYPE_MESSAGE: break;
    }
    return f(rep ? r->GetRepeatedMessage(*m, &field, index) : r->GetMessage(*m, &field));
}

// Sends libprotobuf's log output to our logger (once per process; later
// calls do nothing). Every entry point of this folder calls it.
void route_protobuf_logging();

} // namespace torva::proto
