// The command line of one zorbel command: positional arguments and options, checked against
// what the command accepts. Misuse throws UsageError, which the tool reports with exit status 2.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Arguments {
 public:
  // flags: options without a value (--json); valued: options that take one (-o FILE).
  Arguments(const std::vector<std::string>& words, const std::set<std::string>& flags,
            const std::set<std::string>& valued);

  const std::vector<std::string>& positional() const { return positional_; }
  // Refuses another count of positional arguments, naming them.
  void requirePositional(size_t count, const std::string& names) const;
  bool has(const std::string& option) const { return flags_.count(option) || values_.count(option); }
  std::optional<std::string> value(const std::string& option) const;

 private:
  std::vector<std::string> positional_;
  std::set<std::string> flags_;
  std::map<std::string, std::string> values_;
};

// Whole-word decimal integers; UsageError naming `what` otherwise.
int32_t parseInt32(const std::string& text, const std::string& what);
// "A-B" or "A": an inclusive range of frame numbers.
std::pair<int32_t, int32_t> parseRange(const std::string& text, const std::string& what);
// "1,2,4": positive counts.
std::vector<int> parseCountList(const std::string& text, const std::string& what);
