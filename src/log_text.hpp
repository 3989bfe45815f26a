#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Text from a request made safe for one system-log line: every byte below
// 0x20, 0x7f and the backslash become a backslash and three octal digits, so
// a request can not forge log lines and the text decodes back to exactly one
// original. Other bytes pass unchanged.
std::string escape_control_characters(std::string_view text);
// The same into escaped, replacing its content and keeping its capacity, so
// that a caller reusing one string allocates nothing once it is large enough.
void escape_control_characters(std::string_view text, std::string& escaped);
// Only the bytes below 0x20 and 0x7f, backslashes left alone: for text that
// is escaped already and must still keep to one line.
std::string escape_line_breaks_only(std::string_view text);

}  // namespace ostrel
