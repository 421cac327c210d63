// Checks, without decoding, that an LZ4 block (raw block format) decodes to exactly a given
// number of bytes: the sequences are walked, literal runs skipped and match offsets checked
// against the output produced so far. Used before decoding straight into a caller's final
// output, so that a damaged chunk is refused before any byte of that output is written.
//
// The check is at least as strict as LZ4_decompress_safe: whatever it accepts, the library
// decodes to exactly that size. It also refuses a few streams that the library would accept
// (an offset of 0; a literal run whose length bytes end close to the end of the input); a
// caller then takes its ordinary decoding path, which gives the library's own answer.
#pragma once

#include <cstddef>

namespace zorbel {

bool lz4BlockDecodesTo(const char* src, size_t srcSize, size_t decodedSize);

}  // namespace zorbel
