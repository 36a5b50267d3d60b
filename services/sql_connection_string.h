// The items of a connection string "key=value;key=value", as the server (to mask secrets) and the ODBC driver
// library (to refuse items) read them. Header only: the driver library uses it without the server's code.
#pragma once

#include <cctype>
#include <string>

namespace talfm {

// One item: [begin, equals) its key and [value, end) its value, which may be in braces holding ';' and '='. An item
// without '=' has hasValue false and equals == value == end. end is the item's ';' or the text's NUL.
struct ConnectionItem {
  const char* begin;
  const char* equals;
  const char* value;
  const char* end;
  bool hasValue;
};

// Calls f(item) for each item of text in order; consecutive items are separated by one ';' at item.end.
template <class F>
void ForEachConnectionItem(const char* text, F&& f) {
  for (const char* p = text; p && *p;) {
    const char* equals = p;
    while (*equals && *equals != '=' && *equals != ';') ++equals;
    ConnectionItem item{p, equals, equals, equals, false};
    if (*equals == '=') {
      const char* end = equals + 1;
      if (*end == '{') {
        while (*end && *end != '}') ++end;
        if (*end) ++end;
      }
      while (*end && *end != ';') ++end;
      item = ConnectionItem{p, equals, equals + 1, end, true};
    }
    f(item);
    p = *item.end ? item.end + 1 : item.end;
  }
}

// An item's key without blanks at either end, in upper case.
inline std::string ConnectionItemKey(const ConnectionItem& item) {
  const char* b = item.begin;
  const char* e = item.equals;
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  std::string key(b, e);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace talfm
