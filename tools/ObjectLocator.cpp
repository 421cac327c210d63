/*
 * Opens the object at a path through the reader's locator, handing it an opener that checks each
 * name first.
 */
#include "ObjectLocator.h"

#include <filesystem>
#include <stdexcept>

namespace {

H5File openExisting(const std::string& name) {
  // With the error code overload a failed lookup also counts as nonexistent.
  std::error_code error;
  if (!std::filesystem::is_regular_file(name, error)) throw std::out_of_range("file " + name + " does not exist");
  return H5File(name);
}

}  // namespace

LocatedObject locateObject(const std::string& fileName, const std::string& path) {
  return ObjectLocator(openExisting).locate(openExisting(fileName), path);
}
