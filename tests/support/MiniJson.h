// Test support: a small reader of JSON text (objects, arrays, strings, numbers, true,
// false, null), enough for the expected-result files kept beside the real-file corpus.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fixture {

class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const std::vector<JsonValue>& asArray() const;
  // Members in the order they appear.
  const std::vector<std::pair<std::string, JsonValue>>& asObject() const;
  bool has(const std::string& key) const;
  // The member called key; std::out_of_range when there is none.
  const JsonValue& operator[](const std::string& key) const;

  // Throws std::runtime_error naming the position of the first fault.
  static JsonValue parse(const std::string& text);
  static JsonValue parseFile(const std::string& path);

 private:
  friend class JsonParser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonValue> array_;
  std::vector<std::pair<std::string, JsonValue>> object_;
};

}  // namespace fixture
