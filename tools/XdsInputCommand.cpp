// zorbel xds-inp MASTER [--json]
// The host's input file for a series, so that processing starts without reading the metadata
// by hand. The header comes from the module, as the host will get it. Values the host cannot
// use are commented lines and warnings on standard error, and the exit status is then 1.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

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
  const XdsInput input = xdsInput(master, module, header, SeriesMetadata(options.master));
  if (options.json) {
    nlohmann::ordered_json report;
    report["lines"] = nlohmann::ordered_json::array();
    for (const XdsLine& line : input.lines)
      report["lines"].push_back(
          {{"keyword", line.keyword}, {"value", line.value}, {"note", line.note}, {"commented", line.commented}});
    report["warnings"] = input.warnings;
    std::cout << report.dump(2) << "\n";
  } else {
    for (const XdsLine& line : input.lines) std::cout << lineText(line) << "\n";
  }
  std::cout.flush();
  for (const std::string& warning : input.warnings) std::cerr << "zorbel: warning: " << warning << "\n";
  return input.warnings.empty() ? kExitOk : kExitFailure;
}
