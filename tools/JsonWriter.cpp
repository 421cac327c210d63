/*
 * Streams indented JSON straight to an ostream, holding only a stack of open containers and a flag
 * for a pending key. Keys, values and opening brackets all pass through beforeValue(), which
 * places commas and line breaks from that state. Each container opened must be closed in reverse
 * order, since nothing already written can be changed.
 */
#include "JsonWriter.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr size_t kIndent = 2;

}  // namespace

JsonWriter::~JsonWriter() {
  if (levels_.empty()) out_ << "\n";
}

std::string JsonWriter::escape(const std::string& text) {
  std::string escaped = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          escaped += code;
        } else {
          escaped += c;
        }
    }
  }
  return escaped + "\"";
}

void JsonWriter::newline() { out_ << "\n" << std::string(levels_.size() * kIndent, ' '); }

void JsonWriter::beforeValue() {
  // A value after a key stays on the key's line; the key has already written any comma and
  // indentation.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ << ",";
  levels_.back().empty = false;
  newline();
}

JsonWriter& JsonWriter::key(const std::string& name) {
  beforeValue();
  out_ << escape(name) << ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ << "{";
  levels_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  const bool empty = levels_.back().empty;
  // Popping first makes newline() indent the bracket to the parent's depth. An empty container
  // closes on the same line, as {} or []. Calling this with no open container is undefined
  // behaviour.
  levels_.pop_back();
  if (!empty) newline();
  out_ << bracket;
  return *this;
}

JsonWriter& JsonWriter::endObject() { return close('}'); }

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ << "[";
  levels_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::endArray() { return close(']'); }

JsonWriter& JsonWriter::value(const std::string& text) {
  beforeValue();
  out_ << escape(text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t number) {
  beforeValue();
  out_ << number;
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t number) {
  beforeValue();
  out_ << number;
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  beforeValue();
  if (!std::isfinite(number)) {
    out_ << "null";  // JSON has no infinities or NaN
    return *this;
  }
  char text[32];
  // Keeps nine significant digits, so 1234567890.0 is written as 1.23456789e+09.
  std::snprintf(text, sizeof text, "%.9g", number);
  out_ << text;
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  beforeValue();
  out_ << (flag ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ << "null";
  return *this;
}
