// The plugin layer's error: a runtime error with the code the host receives.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "plugin/StringConcatenator.h"

class H5Error : public std::runtime_error {
 public:
  template <typename... Pieces>
  explicit H5Error(int32_t code, Pieces... pieces)
      : std::runtime_error(StringConcatenator<Pieces...>::getString(pieces...)), errorCode(code) {}
  ~H5Error() override = default;
  const char* what() const noexcept override { return std::runtime_error::what(); }

  int32_t errorCode;
};
