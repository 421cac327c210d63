// The mappings an open series keeps: each file mapped at most once and shared by every thread
// until the series closes, instead of being mapped and unmapped by every call. They reach the
// reader as the opener of its locators (master, data files reached by external links, virtual
// sources alike): an opener that calls file(name); H5File(name) itself always maps afresh.
//
// A kept mapping is handed out only while the file is still the one that was mapped (its
// FileIdentity: one stat per lookup). A file written in place or grown inside its mapping's
// room keeps the mapping, seen at its new size; a replaced or shrunk file (or one grown past the
// room) is mapped afresh and the new mapping kept in its place. Either way nothing is read past
// the size the lookup found. Lookups
// take no lock: a file's slot in a fixed table is published with one compare-and-swap, and a
// mapping that was replaced is unmapped only when the set goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "h5/file/H5File.h"

class KeptMappings {
 public:
  // Files kept at most; the mappings of further files are not kept.
  static constexpr size_t kSlots = 4096;

  KeptMappings();
  ~KeptMappings();
  KeptMappings(const KeptMappings&) = delete;
  KeptMappings& operator=(const KeptMappings&) = delete;

  // The mapping of the file at name: the kept one while the file is unchanged, else a new one
  // (H5File::mapAfresh's errors, reported as failure says).
  H5File file(const std::string& name, H5File::Failure failure = H5File::Failure::Reported);
  // Whether every mapping handed out so far is kept until the set goes (none was left unkept:
  // a full table, a file that could not be looked at), so that its address stays its own.
  bool keptEveryMapping() const { return !handedOutUnkept.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    std::string name;
    H5File file;
    Kept* replaced = nullptr;  // the next of the mappings that were replaced
  };
  // Keeps a replaced mapping until the set goes: another thread may still be copying it.
  void retire(Kept* old);
  // A mapping handed out without being kept, noted.
  H5File unkept(H5File file);

  std::unique_ptr<std::atomic<Kept*>[]> slots;
  std::atomic<Kept*> retired{nullptr};
  std::atomic<bool> handedOutUnkept{false};
};
