// A failure that ends a zorbel command: printed as "zorbel: <message>", exit status 1.
// (Usage mistakes are UsageError, exit status 2.)
#pragma once

#include <stdexcept>

class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
