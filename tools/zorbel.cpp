// zorbel: looks at detector series the way the host does. Loads the module (libzorbel.so)
// with dlopen and calls its four entry points, so that what it shows is what the host gets;
// the structural details come from the same reader the module is built on.
#include <CLI/CLI.hpp>

#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include "Arguments.h"
#include "Commands.h"
#include "HostSession.h"
#include "Progress.h"
#include "ToolError.h"

namespace {

constexpr const char* kDescription =
    "Looks at detector series the way the host does, through the module's four entry points.";
// Help text only: the statuses come from kExitOk, kExitFailure, kExitUsage and what the commands
// return, so a change there has to be repeated here by hand.
constexpr const char* kExitStatus =
    "Exit status: 0 success, 1 failure (the tool's cause, then the module's lines and code; for xds-inp, a line it\n"
    "could not give), 2 usage error (a frame number outside the series included).";

// Also written by hand: nothing here derives the keywords from what runXdsInput writes, so the two
// have to be changed together.
constexpr const char* kXdsInputLines =
    "Writes: JOB=, NAME_TEMPLATE_OF_DATA_FRAMES=, LIB=, NX=, NY=, QX=, QY=,\n"
    "MINIMUM_VALID_PIXEL_VALUE=, OVERLOAD=, SENSOR_THICKNESS=, TRUSTED_REGION=,\n"
    "DIRECTION_OF_DETECTOR_X-AXIS=, DIRECTION_OF_DETECTOR_Y-AXIS=, ORGX=, ORGY=, DETECTOR_DISTANCE=,\n"
    "ROTATION_AXIS=, STARTING_ANGLE=, OSCILLATION_RANGE=, DATA_RANGE=, SPOT_RANGE=, BACKGROUND_RANGE=,\n"
    "X-RAY_WAVELENGTH=, INCIDENT_BEAM_DIRECTION=, FRACTION_OF_POLARIZATION=, POLARIZATION_PLANE_NORMAL=.\n"
    "The user adds: DETECTOR=, SPACE_GROUP_NUMBER=, UNIT_CELL_CONSTANTS=, FRIEDEL'S_LAW= (commented lines),\n"
    "and any line the master could not give (commented, with a warning on standard error and exit status 1).\n";

// What the command line asks for, filled in by the parser.
struct CommandLine {
  // Computed when the struct is constructed, before parsing; --plugin then overwrites it.
  std::string modulePath = HostSession::defaultModulePath();
  // One block per command. runCommand hands a command its own block only, and an option left out
  // keeps the initial value its struct gives it.
  InfoOptions info;
  FrameOptions frame;
  StatsOptions stats;
  BenchOptions bench;
  DatasetOptions dataset;
  XdsInputOptions xdsInput;
};

// The returned pointer belongs to app, so callers add options through it but must not delete it.
CLI::App* addCommand(CLI::App& app, const char* name, const char* description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(kExitStatus);
  return command;
}

// Each option is bound by reference to a field of line and the parser writes straight into it, so
// line has to stay alive and in place until parsing is over.
void defineCommands(CLI::App& app, CommandLine& line) {
  app.add_option("--plugin", line.modulePath,
                 "the module to load (default: libzorbel.so beside this program, or in ../lib/zorbel/ from it)")
      ->type_name("PATH");
  // Answered in main, once --plugin (when it comes first) has been taken.
  app.set_version_flag("--version", std::string(), "the tool's version and the module's (loaded as with the commands)");
  // Exactly one command has to be given. runCommand relies on this: once its tests have all
  // failed, only "help" is left.
  app.require_subcommand(1);
  // A subcommand copies this setting from its parent when it is created, so the call has to stay
  // ahead of the addCommand calls below; set after them, it would not reach the commands.
  app.fallthrough();  // --plugin may stand after the command too
  app.footer(kExitStatus);

  CLI::App* info = addCommand(app, "info",
                              "the header the host receives, and what it rests on: data files, groups and links, "
                              "frame storage, chunks, the pixel mask by bit");
  // A name without dashes makes a positional argument. If a required one is missing, parsing fails
  // and main reports a usage error before any command runs.
  info->add_option("MASTER", line.info.master, "the series' master file")->required();
  info->add_flag("--json", line.info.json, "the report as JSON (the module's banner goes to standard error)");
  info->add_flag("--verify", line.info.verify, "read every frame through the module (as stats --summary does)");

  CLI::App* frame = addCommand(app, "frame", "frame N as a PNG image, with a summary line");
  frame->add_option("MASTER", line.frame.master, "the series' master file")->required();
  // Positionals are filled in the order they are added, so MASTER has to be defined before N:
  // "frame a.h5 12" gives master a.h5 and number 12.
  frame->add_option("N", line.frame.number, "the frame number, from 1")->required();
  // capture_default_str reads the field as it stands now, so the help shows the initial value from
  // FrameOptions. The defaults of --black and --white are instead spelled out in their
  // descriptions and need care when they change.
  frame
      ->add_option("-o", line.frame.imagePath,
                   "the PNG image to write (a name ending in .png, or - for standard output)")
      ->type_name("FILE")
      ->capture_default_str();
  frame->add_flag("--log", line.frame.log,
                  "logarithmic contrast (black at the 99.9th percentile of the pixels that are not hot by default)");
  frame
      ->add_option("--black", line.frame.black,
                   "the counts shown black (default: the 99.5th percentile of the pixels that are not hot, at least 5)")
      ->type_name("B");
  frame->add_option("--white", line.frame.white, "the counts shown white (default: 0)")->type_name("W");
  frame->add_flag("--colour-bar", line.frame.colourBar, "a strip below the frame with the grey scale and its counts");
  frame->add_flag("--invert", line.frame.invert, "counts light on a dark background");
  // Both ends count: 0-99,0-49 means 100 columns by 50 rows.
  frame
      ->add_option(
          "--region", line.frame.region,
          "only this part: columns C0 to C1 and rows R0 to R1 (from 0, inclusive), or R pixels around the beam "
          "centre")
      ->type_name("C0-C1,R0-R1|beam:R");
  // With --bin 4, one image pixel stands for 16 detector pixels and shows the highest of their
  // counts.
  frame->add_option("--bin", line.frame.bin, "N x N pixels to an image pixel, which shows the largest count of them")
      ->type_name("N");
  frame->add_option("--raw", line.frame.rawPath, "also write the 32-bit values as delivered")->type_name("FILE");

  CLI::App* stats = addCommand(app, "stats",
                               "reads every frame (of A-B) with T threads as the host does; reports each failure; "
                               "non-zero status if any");
  stats->add_option("MASTER", line.stats.master, "the series' master file")->required();
  stats->add_option("--frames", line.stats.frames, "the frames to read (default: all)")->type_name("A-B");
  stats->add_option("--threads", line.stats.threads, "reading threads (default: one per CPU this process may use)")
      ->type_name("T");
  stats->add_flag("--summary", line.stats.summary, "only the totals, no line per frame");
  stats->add_flag("--follow", line.stats.follow,
                  "keep the series open while it is written: show each frame once it is readable, read each "
                  "again later, exit 1 if one then reads differently");
  // The check refuses negative or non-numeric values while parsing; 0 is accepted. The 60 in the
  // description is plain text and has to agree with the initial value in StatsOptions.
  stats->add_option("--timeout", line.stats.timeout, "with --follow: stop after S seconds without a new frame (60)")
      ->type_name("S")
      ->check(CLI::NonNegativeNumber);

  CLI::App* bench = addCommand(app, "bench", "frames per second and MB/s per thread count");
  bench->add_option("MASTER", line.bench.master, "the series' master file")->required();
  bench->add_option("--threads", line.bench.threads, "the thread counts to measure")
      ->type_name("LIST")
      ->capture_default_str();

  CLI::App* dataset = addCommand(app, "dataset", "any dataset the reader supports, in any HDF5 file");
  dataset->add_option("FILE", line.dataset.file, "the HDF5 file")->required();
  dataset->add_option("PATH", line.dataset.path, "the dataset's path in the file")->required();
  dataset->add_flag("--sha256", line.dataset.sha256, "hash its data as little-endian C-order bytes");
  dataset->add_option("--raw", line.dataset.rawPath, "also write its data as those bytes")->type_name("FILE");

  CLI::App* xdsInput = addCommand(app, "xds-inp", "the host's input file for the series, each value with its source");
  xdsInput->add_option("MASTER", line.xdsInput.master, "the series' master file")->required();
  xdsInput->add_flag("--json", line.xdsInput.json, "the lines as JSON: keyword, value, note, commented; warnings");
  // Replaces the footer addCommand has just set, which is why kExitStatus is appended again. The
  // std::string in the middle is needed because two character pointers cannot be added.
  xdsInput->footer(kXdsInputLines + std::string("\n") + kExitStatus);

  // Being a real subcommand, it satisfies require_subcommand, so "zorbel help" parses instead of
  // failing for want of a command.
  app.add_subcommand("help", "this overview (COMMAND --help for a command's own)");
}

// Expects a successful parse. The names have to match those in defineCommands: a command defined
// there without a line here would print the overview and return success.
int runCommand(const CLI::App& app, const CommandLine& line) {
  if (app.got_subcommand("info")) return runInfo(line.info, line.modulePath);
  if (app.got_subcommand("frame")) return runFrame(line.frame, line.modulePath);
  if (app.got_subcommand("stats")) return runStats(line.stats, line.modulePath);
  if (app.got_subcommand("bench")) return runBench(line.bench, line.modulePath);
  // The one command with options that gets no module path, so --plugin has no bearing on it.
  if (app.got_subcommand("dataset")) return runDataset(line.dataset);
  if (app.got_subcommand("xds-inp")) return runXdsInput(line.xdsInput, line.modulePath);
  // "help": the tool's own overview (App::help would show the help command's).
  std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  return kExitOk;
}

// The mistake, then the usage of the command it concerns (or of the tool).
int reportUsageError(const CLI::App& app, const std::string& message) {
  // Holds the commands the parser had recognised, and is empty if it failed before reaching one.
  // "frame a.h5" without N therefore shows the usage of frame, not of the whole tool.
  const auto commands = app.get_subcommands();
  // Whatever the command has already printed comes out ahead of the message when both streams go
  // to the same place.
  std::cout.flush();
  std::cerr << "zorbel: " << message << "\n\n"
            << (commands.empty() ? app.help() : commands.front()->help(app.get_name()));
  return kExitUsage;
}

// Runs a command; its failures become the tool's messages and exit statuses.
int runGuarded(const CLI::App& app, const std::function<int()>& command) {
  // Handlers are tried in order, so UsageError has to stay first: the general handler would take
  // any that derives from std::exception and turn status 2 into 1.
  try {
    // A command can also fail without throwing; its own status is passed on unchanged.
    return command();
  } catch (const UsageError& error) {
    return reportUsageError(app, error.what());
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "zorbel: " << error.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  progressDescriptor();  // before anything redirects standard error
  CLI::App app(kDescription, "zorbel");
  CommandLine line;
  defineCommands(app, line);
  try {
    // --version and --help also leave parse as exceptions. CallForVersion is itself a ParseError,
    // so its handler has to come before the general one.
    app.parse(argc, argv);
  } catch (const CLI::CallForVersion&) {
    // The command runs under the same guard as the others, so an exception thrown while the module
    // is loaded still becomes a message and status 1.
    return runGuarded(app, [&line] { return runVersion(line.modulePath); });
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    // For "fram a.h5" the parser would only complain that a subcommand is required. The words it
    // could not place are kept in remaining(), and the first of them, "fram", makes a clearer
    // message.
    if (app.get_subcommands().empty() && !app.remaining().empty())
      return reportUsageError(app, "unknown command '" + app.remaining().front() + "'");
    return reportUsageError(app, error.what());
  }
  return runGuarded(app, [&app, &line] { return runCommand(app, line); });
}
