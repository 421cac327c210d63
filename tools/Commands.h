// The zorbel commands. Each takes the words after its name and the module's path, prints
// its report on standard output and returns the exit status; failures that end a command
// are ToolError (status 1) or UsageError (status 2).
#pragma once

#include <string>
#include <vector>

using Words = std::vector<std::string>;

int runInfo(const Words& words, const std::string& modulePath);
int runFrame(const Words& words, const std::string& modulePath);
int runStats(const Words& words, const std::string& modulePath);
int runBench(const Words& words, const std::string& modulePath);
int runDataset(const Words& words);
