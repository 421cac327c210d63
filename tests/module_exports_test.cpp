// The module exports exactly its four entry points and needs no HDF5 library at run time.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "support/HostModule.h"
#include "support/TestBytes.h"

namespace {

// Runs the command through the shell and collects its standard output in chunks of up to 4096
// bytes. A pipe that cannot be opened gives an empty string, and the exit status is dropped, so
// callers must check that the output is not empty before they parse it.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(ModuleExports, ExactlyTheFourEntryPointsAreDefinedDynamicSymbols) {
  // -D reads the dynamic symbol table, and --defined-only leaves out the symbols the module merely
  // imports.
  const std::string listing = run("nm -D --defined-only '" + host::HostModule::defaultPath() + "'");
  ASSERT_FALSE(listing.empty()) << "nm produced nothing";
  std::set<std::string> symbols;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    // A last line without a newline ends at the end of the listing.
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    // The name is the last column: "0000000000001139 T plugin_open" gives "plugin_open".
    const size_t lastSpace = line.rfind(' ');
    if (lastSpace != std::string::npos) symbols.insert(line.substr(lastSpace + 1));
    start = end + 1;
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"plugin_open", "plugin_get_header", "plugin_get_data", "plugin_close"}));
}

TEST(ModuleExports, NeedsNothingButTheRuntimeAndTheDecoderLibraries) {
  const std::string listing = run("objdump -p '" + host::HostModule::defaultPath() + "'");
  // These count twice below: each is allowed, and each must also be present.
  const std::set<std::string> decoders = {"liblz4.so.1",  "libzstd.so.1",  "libdeflate.so.0", "liblzf.so.1",
                                          "libaec.so.0",  "libbz2.so.1.0", "libblosc.so.1",   "libzfp.so.1",
                                          "liblzo2.so.2", "libjpeg.so.62"};
  // Allowed but not required, so a build with a sanitizer runtime passes as well as one without.
  std::set<std::string> allowed = {"libc.so.6",    "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6",
                                   "libasan.so.8", "libubsan.so.1",  "libtsan.so.2",  "ld-linux-x86-64.so.2"};
  allowed.insert(decoders.begin(), decoders.end());
  std::set<std::string> needed;
  for (size_t at = listing.find("NEEDED"); at != std::string::npos; at = listing.find("NEEDED", at + 1)) {
    // Skips the six letters of "NEEDED" and the padding after them; the name then runs to the end
    // of the line, so "NEEDED   libm.so.6" gives "libm.so.6".
    const size_t nameStart = listing.find_first_not_of(' ', at + 6);
    needed.insert(listing.substr(nameStart, listing.find('\n', nameStart) - nameStart));
  }
  ASSERT_FALSE(needed.empty()) << "objdump listed no dependencies";
  // This direction catches additions: an HDF5 library is not in the allowed set and would fail
  // here.
  for (const std::string& library : needed) EXPECT_TRUE(allowed.count(library)) << "unexpected dependency " << library;
  for (const std::string& library : decoders) EXPECT_TRUE(needed.count(library)) << "missing dependency " << library;
}

// The loader refuses what is not a module instead of handing out null entry points.
TEST(ModuleLoader, RefusesAMissingFileAndALibraryWithoutTheEntryPoints) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/libzorbel.so", "cannot load the module /nonexistent/libzorbel.so: "},
      // A library that is surely there: the module's own dependency.
      {"liblz4.so.1", "the module liblz4.so.1 does not export plugin_open; is it a zorbel module?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The lambda only constructs the loader, so the refusal has to come from the constructor,
    // before any entry point could be used.
    expectThrowWith<zorbel::host::LoadError>([&] { const zorbel::host::ModuleLoader loader(c.path); }, c.message);
  }
}

}  // namespace
