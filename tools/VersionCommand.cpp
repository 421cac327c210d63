// zorbel --version: the tool's version, and the module's as its banner states it, with the
// path it was loaded from (so that a user sees which installed module the tool finds).
#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "HostSession.h"
#include "ToolError.h"

int runVersion(const std::string& modulePath) {
  std::cout << "zorbel tool " << ZORBEL_VERSION << "\n";
  const HostSession session(modulePath);
  const std::string banner = session.banner();
  std::cout << "module " << std::filesystem::weakly_canonical(std::filesystem::absolute(modulePath)).string() << ": "
            << (banner.empty() ? "(no banner)" : banner) << "\n";
  return kExitOk;
}
