// The text pattern match of the admin interface.
#pragma once

#include <cstddef>

namespace talfm {

// '*' matches any run of characters (also none), '?' exactly one character, '#' makes the next pattern character
// match itself (a '#' that is the pattern's last character is an ordinary character). Trailing blanks of both the
// pattern and the value are ignored. exactCase false compares ASCII letters without regard to case. An empty
// pattern matches every value.
bool WildcardMatch(const char* value, size_t valueLength, const char* pattern, size_t patternLength, bool exactCase);

}  // namespace talfm
