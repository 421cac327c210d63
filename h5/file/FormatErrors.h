// The reader's error wordings, each written once: a refused version, and a structure that
// does not fit the file or its own fields ("malformed file: <structure> at 0x<address> ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "h5/file/FileSpan.h"

// Lower-case hexadecimal with the 0x prefix.
std::string hex(uint64_t value);

// std::runtime_error "<structure> version N not supported.".
[[noreturn]] void throwUnsupportedVersion(std::string_view structure, uint64_t version);

// MalformedFileError "malformed file: <structure> at 0x<address> <problem>", where problem
// says what is wrong and against which bound ("has 12 entries, its node holds at most 8").
[[noreturn]] void throwMalformed(std::string_view structure, uint64_t address, std::string_view problem);
