/*
 * Reads the display names and the mask flag that the schema attaches as custom options, derives
 * JSON keys from field names, and connects libprotobuf's log output to our logger. The name
 * readers return views into descriptor data, not copies, so a view must not outlive its
 * descriptor.
 */
#include "proto/schema.h"

#include <mutex>

#include <google/protobuf/stubs/logging.h>

#include "core/log.h"

namespace torva::proto {

std::string_view enum_debug_text(const gpb::EnumValueDescriptor &value) {
    const auto &text = value.options().GetExtension(pb::debug_text);
    return text.empty() ? std::string_view(value.name()) : std::string_view(text);
}

std::string_view shown_message_name(const gpb::Descriptor &message) {
    const auto &name = message.options().GetExtension(pb::shown_name);
    return name.empty() ? std::string_view(message.name()) : std::string_view(name);
}

std::string_view shown_field_name(const gpb::FieldDescriptor &field) {
    const auto &name = field.options().GetExtension(pb::shown_field_name);
    return name.empty() ? std::string_view(field.name()) : std::string_view(name);
}

bool is_masked(const gpb::FieldDescriptor &field) { return field.options().GetExtension(pb::masked); }

std::string json_key(std::string_view field_name) {
    std::string out;
    out.reserve(field_name.size());
    bool after_underscore = false;
    for (char c : field_name) {
        if (c == '_') {
            after_underscore = true;
            continue;
        }
        // Any character clears the flag, so only the one right after an underscore can change:
        // "a_1b" gives "a1b", and "a__b" gives "aB".
        out += after_underscore && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        after_underscore = false;
    }
    return out;
}

namespace {

void log_from_libprotobuf(gpb::LogLevel level, const char *file, int line, const std::string &message) {
    // Levels above a warning, fatal included, all become Error.
    auto ours = level == gpb::LOGLEVEL_INFO      ? log::Level::Info
                : level == gpb::LOGLEVEL_WARNING ? log::Level::Warn
                                                 : log::Level::Error;
    log::logf(ours, kLibprotobufTarget, "{} ({}:{})", message, file, line);
}

} // namespace

void route_protobuf_logging() {
    static std::once_flag once;
    // Threads arriving during the first call wait until the handler is installed. The version
    // check compares the headers compiled against with the linked library.
    std::call_once(once, [] {
        GOOGLE_PROTOBUF_VERIFY_VERSION;
        gpb::SetLogHandler(&log_from_libprotobuf);
    });
}

} // namespace torva::proto
