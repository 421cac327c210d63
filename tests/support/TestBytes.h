// Small helpers of the tests that build structures byte by byte and check error messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// value as width little-endian bytes.
inline std::string le(uint64_t value, uint64_t width) {
  std::string bytes;
  for (uint64_t i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// call must throw Exception with a message that begins with messageStart.
template <typename Exception, typename Call>
void expectThrowWith(Call call, const std::string& messageStart) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& error) {
    EXPECT_EQ(std::string(error.what()).substr(0, messageStart.size()), messageStart) << error.what();
  }
}
