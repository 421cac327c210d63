/*
 * Splits path text into components and joins them back, dropping empty pieces on the way: "/a//b/"
 * becomes a, b with absolute set, and prints as "/a/b".
 */
#include "h5/names/H5Path.h"

H5Path::H5Path(const std::string& text)
    : components(splitPathStringIntoComponents(text)), absolute(!text.empty() && text.front() == '/') {}

// from must point into path's own components; absolute keeps its default, false.
H5Path::H5Path(const H5Path& path, const_iterator from) : components(from, path.components.end()) {}

std::vector<std::string> H5Path::splitPathStringIntoComponents(const std::string& text) const {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) pieces.push_back(text.substr(start, slash - start));
    // After the last piece slash equals text.size(), so start passes it and the loop ends.
    start = slash + 1;
  }
  return pieces;
}

H5Path H5Path::operator+(const H5Path& rest) const {
  H5Path joined = *this;
  joined.components.insert(joined.components.end(), rest.components.begin(), rest.components.end());
  return joined;
}

H5Path::operator std::string() const {
  std::string text = absolute ? "/" : "";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) text += '/';
    text += components[i];
  }
  return text;
}
