/*
 * Turns JSON text into a tree of JsonValue objects in one pass, then answers typed lookups on that
 * tree. Parsing starts at parse or parseFile and goes down by recursion, one call per nested
 * value; the parser's methods share one read position, which only moves forward. A fault ends the
 * parse with an exception, so a caller gets a complete tree or none. The accessors check the
 * stored kind and throw instead of converting.
 */
#include "support/MiniJson.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fixture {

// Kept out of the unnamed namespace below because JsonValue befriends fixture::JsonParser; a class
// of that name in there would be another type, without access to the private fields.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  JsonValue document() {
    JsonValue value = parseValue(0);
    skipSpace();
    // Without this check, text such as "1 2" would be accepted as 1. It also catches words that
    // merely begin with a literal: "truex" parses as true and fails here.
    if (at_ != text_.size()) fail("text after the value");
    return value;
  }

 private:
  // The outermost value has depth 0 and depth 256 is still accepted, so 257 arrays can be nested
  // if the innermost is empty. The limit bounds the recursion and with it the stack used.
  static constexpr int kMaxNesting = 256;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
  }
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) ++at_;
  }
  // Moves to the next character that is not a space and returns it without consuming it. End of
  // text throws, so callers need no check of their own for truncated input.
  char peek() {
    skipSpace();
    if (at_ >= text_.size()) fail("unexpected end");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  // Consumes word only on a full match; otherwise the position stays put, so that alternatives can
  // be tried in turn. It skips no space itself and relies on an earlier peek.
  bool literal(const char* word) {
    const std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  JsonValue parseValue(int depth) {
    if (depth > kMaxNesting) fail("nesting too deep");
    JsonValue value;
    const char c = peek();
    if (c == '{') {
      value.kind_ = JsonValue::Kind::Object;
      ++at_;
      if (peek() == '}') {
        ++at_;
        return value;
      }
      for (;;) {
        // Checked after each comma too, so a trailing comma as in {"a":1,} is refused. The peek
        // also leaves the position on the quote, where parseString must start.
        if (peek() != '"') fail("expected a member name");
        std::string key = parseString();
        expect(':');
        // std::move is only a cast here, so it does not matter which argument is evaluated first.
        // Duplicate names are all kept, in order.
        value.object_.emplace_back(std::move(key), parseValue(depth + 1));
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind_ = JsonValue::Kind::Array;
      ++at_;
      if (peek() == ']') {
        ++at_;
        return value;
      }
      for (;;) {
        // After a comma a value must follow: in [1,] the recursive call meets the bracket and
        // fails with "unexpected character".
        value.array_.push_back(parseValue(depth + 1));
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind_ = JsonValue::Kind::String;
      value.string_ = parseString();
      return value;
    }
    for (const bool truth : {true, false}) {
      if (literal(truth ? "true" : "false")) {
        value.kind_ = JsonValue::Kind::Bool;
        value.bool_ = truth;
        return value;
      }
    }
    if (literal("null")) return value;
    // Must come before strtod, which accepts these words itself. The kind becomes Number while
    // number_ keeps its initial 0.
    if (literal("NaN") || literal("Infinity") || literal("-Infinity")) {  // as Python writes them
      value.kind_ = JsonValue::Kind::Number;
      return value;
    }
    const char* begin = text_.c_str() + at_;
    char* end = nullptr;
    value.number_ = std::strtod(begin, &end);
    // strtod leaves end at begin when it converts nothing, which is how a character that starts no
    // value is found.
    if (end == begin) fail("unexpected character");
    at_ += static_cast<size_t>(end - begin);
    value.kind_ = JsonValue::Kind::Number;
    return value;
  }

  // Appends code as one to four UTF-8 bytes, the lead byte first and six bits in each byte after
  // it. For example, 0xe9 gives 0xc3 (0xc0 | 3) and 0xa9 (0x80 | 0x29).
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  unsigned hex4() {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - at_ < 4) fail("short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return code;
  }

  // Expects the position on the opening quote, and leaves it just after the closing one. Bytes
  // outside escapes are copied unchanged.
  std::string parseString() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) fail("unterminated escape");
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = hex4();
          if (code >= 0xd800 && code < 0xdc00 && text_.compare(at_, 2, "\\u") == 0) {
            at_ += 2;
            const unsigned low = hex4();
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
          }
          appendUtf8(out, code);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& text_;
  size_t at_ = 0;
};

namespace {
[[noreturn]] void wrongKind(const char* wanted) { throw std::runtime_error(std::string("JSON: value is not ") + wanted); }
}  // namespace

bool JsonValue::asBool() const {
  if (kind_ != Kind::Bool) wrongKind("a boolean");
  return bool_;
}
double JsonValue::asNumber() const {
  if (kind_ != Kind::Number) wrongKind("a number");
  return number_;
}
const std::string& JsonValue::asString() const {
  if (kind_ != Kind::String) wrongKind("a string");
  return string_;
}
const std::vector<JsonValue>& JsonValue::asArray() const {
  if (kind_ != Kind::Array) wrongKind("an array");
  return array_;
}
const std::vector<std::pair<std::string, JsonValue>>& JsonValue::asObject() const {
  if (kind_ != Kind::Object) wrongKind("an object");
  return object_;
}
// Returns false for a value that is not an object, where operator[] throws.
bool JsonValue::has(const std::string& key) const {
  if (kind_ != Kind::Object) return false;
  for (const auto& member : object_)
    if (member.first == key) return true;
  return false;
}
// A linear search, so the first of several members with the same name wins.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  for (const auto& member : asObject())
    if (member.first == key) return member.second;
  throw std::out_of_range("JSON: no member " + key);
}

JsonValue JsonValue::parse(const std::string& text) { return JsonParser(text).document(); }

JsonValue JsonValue::parseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("JSON: cannot read " + path);
  std::ostringstream text;
  // An empty file leaves the text empty, and parse then reports "unexpected end" at offset 0.
  text << in.rdbuf();
  return parse(text.str());
}

}  // namespace fixture
