// Quote(s): the text in double quotes with backslash escapes, as messages
// print their %q values. A quotation mark or backslash gets a backslash;
// \a \b \f \n \r \t \v stand for those controls; other control and
// non-printable characters are \xHH (below U+0080 and bytes that are not
// valid UTF-8), \uHHHH or \UHHHHHHHH. Printable characters (Unicode letters,
// marks, numbers, punctuation and symbols, and the ASCII space), non-ASCII
// included, are written as they are; format characters, separators, private
// use and unassigned code points are not printable.
#pragma once

#include <string>
#include <string_view>

namespace tavrik {

std::string Quote(std::string_view s);

}  // namespace tavrik
