// The refusal of a filter the module does not read, as the module words it: the filter named,
// then the filters it reads.
#pragma once

#include <string>

namespace fixture {

inline std::string unreadFilterRefusal(const std::string& named) {
  return "filter " + named +
         " is not one the module reads (deflate 1, shuffle 2, Fletcher-32 3, szip 4, n-bit 5, scale-offset 6, "
         "LZO 305, bzip2 307, LZF 32000, blosc 32001, LZ4 32004, bitshuffle 32008, zfp 32013, zstd 32015, JPEG 32019): "
         "not supported.";
}

}  // namespace fixture
