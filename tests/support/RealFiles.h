// The corpus of real files that some tests read: its folder (ZORBEL_REALFILES_DIR) and
// whether the build requires it (ZORBEL_REQUIRE_REALFILES, as CI configures it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace fixture {

inline std::filesystem::path realFilesDir() { return ZORBEL_REALFILES_DIR; }

inline bool realFilesPresent() { return std::filesystem::is_directory(realFilesDir() / "expected"); }

}  // namespace fixture

// At the start of a test body: without the corpus, the test fails when the build requires the
// corpus and is skipped with a message otherwise.
#define ZORBEL_SKIP_WITHOUT_REALFILES()                                                         \
  do {                                                                                          \
    if (!fixture::realFilesPresent()) {                                                         \
      if (ZORBEL_REALFILES_REQUIRED)                                                            \
        FAIL() << "no real-file corpus at " << fixture::realFilesDir()                          \
               << ", and this build requires it (ZORBEL_REQUIRE_REALFILES)";                    \
      GTEST_SKIP() << "no real-file corpus at " << fixture::realFilesDir() << ": test skipped"; \
    }                                                                                           \
  } while (0)
