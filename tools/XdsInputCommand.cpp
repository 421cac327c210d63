// zorbel xds-inp MASTER
// The host's input-file lines for a series, so that processing starts without reading the
// metadata by hand. The header comes from the module, as the host will get it.
#include <filesystem>
#include <iostream>

#include "Commands.h"
#include "HostSession.h"
#include "SeriesMetadata.h"
#include "ToolError.h"
#include "XdsInput.h"

int runXdsInput(const XdsInputOptions& options, const std::string& modulePath) {
  HostSession session(modulePath);
  const ModuleHeader header = session.openSeries(options.master, true);  // lines only on standard output
  session.close();
  const std::string master = std::filesystem::absolute(options.master).lexically_normal().string();
  const std::string module = std::filesystem::weakly_canonical(std::filesystem::absolute(modulePath)).string();
  for (const std::string& line : xdsInputLines(master, module, header, SeriesMetadata(options.master)))
    std::cout << line << "\n";
  return kExitOk;
}
