// The bound on soft links followed in one path resolution: a cycle of soft links, or a
// chain longer than any file means, ends with a runtime error instead of never.
#pragma once

#include <stdexcept>
#include <string>

class SoftLinkBudget {
 public:
  static constexpr int kMaxSoftLinksFollowed = 64;

  // Counts one more soft link, to target; std::runtime_error beyond the bound.
  void follow(const std::string& target) {
    if (++followed > kMaxSoftLinksFollowed)
      throw std::runtime_error("more than " + std::to_string(kMaxSoftLinksFollowed) +
                               " soft links followed, the last to " + target + " (a soft-link cycle?)");
  }

 private:
  int followed = 0;
};
