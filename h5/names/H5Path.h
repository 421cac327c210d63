// An HDF5 object path split on '/' into its non-empty components.
#pragma once

#include <string>
#include <vector>

class H5Path {
 public:
  using const_iterator = std::vector<std::string>::const_iterator;

  H5Path() = default;
  explicit H5Path(const std::string& text);
  // The components from `from` to the end, as a relative path.
  H5Path(const H5Path& path, const_iterator from);

  // The components of this path followed by those of `rest`; absolute as this path is.
  H5Path operator+(const H5Path& rest) const;
  operator std::string() const;

  const_iterator begin() const { return components.begin(); }
  const_iterator end() const { return components.end(); }
  bool isAbsolute() const { return absolute; }
  size_t size() const { return components.size(); }
  bool empty() const { return components.empty(); }

  std::vector<std::string> splitPathStringIntoComponents(const std::string& text) const;

 private:
  std::vector<std::string> components;
  bool absolute = false;
};
