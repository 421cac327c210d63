// Builds a message from pieces written one after another by a string stream.
#pragma once

#include <sstream>
#include <string>

template <typename... Pieces>
class StringConcatenator;

template <typename First>
class StringConcatenator<First> {
 public:
  static std::string getString(First first) {
    std::ostringstream stream;
    stream << first << "";
    return stream.str();
  }
};

template <typename First, typename... Rest>
class StringConcatenator<First, Rest...> {
 public:
  static std::string getString(First first, Rest... rest) {
    std::ostringstream stream;
    stream << first << StringConcatenator<Rest...>::getString(rest...);
    return stream.str();
  }
};
