#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Text from a request or a script made safe for one system-log line. Each of
// these bytes becomes a backslash and three octal digits:
//  - bytes below 0x20, 0x7f and the backslash;
//  - every byte of a C1 control (U+0080 to U+009F) and of a bidi control
//    (U+202A to U+202E, U+2066 to U+2069) in its UTF-8 form, so no line can
//    be garbled or shown in another order than it was written;
//  - every byte that is not part of valid UTF-8: a lone continuation byte, a
//    lead byte without its continuations, an overlong form, a surrogate, or
//    a code point past U+10FFFF, so what is shown is what was sent.
// Every other byte, valid non-ASCII text included, passes unchanged. So a
// request can not forge log lines, and since the backslash is escaped, the
// text decodes back, byte for byte, to exactly one original.
std::string escape_control_characters(std::string_view text);
// The same into escaped, replacing its content and keeping its capacity, so
// that a caller reusing one string allocates nothing once it is large enough.
void escape_control_characters(std::string_view text, std::string& escaped);
// The original bytes of text that escape_control_characters made: each
// backslash and three octal digits back to its byte. A backslash without
// them stays as it is.
std::string unescape_control_characters(std::string_view escaped);
// The same bytes, backslashes left alone: for text that is escaped already
// and must still keep to one line.
std::string escape_line_breaks_only(std::string_view text);

}  // namespace ostrel
