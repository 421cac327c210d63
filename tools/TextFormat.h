// Small text helpers shared by the commands' reports.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The values in decimal with separator between them: {2, 192, 256} and " x " give "2 x 192 x 256".
template <typename T>
std::string joinNumbers(const std::vector<T>& values, const char* separator) {
  std::ostringstream text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text << separator;
    text << values[i];
  }
  return text.str();
}

// The lines of a text as one line, "first | second" (empty lines left out): the module's lines
// beside a report's own. "(no message)" when there are none.
inline std::string linesInOneLine(const std::string& lines) {
  std::string joined;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  return joined.empty() ? "(no message)" : joined;
}
