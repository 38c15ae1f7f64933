/*
 * Turns JSON text into a tree of Json values, so that tests can look up what the tool wrote.
 * parse_json runs a recursive descent parser that reads one value, calls itself for members and
 * items, and accepts nothing but whitespace after it. All steps share one offset that only moves
 * forward, and malformed text they notice ends in a std::runtime_error, mostly naming that offset.
 */
#include "json_reader.h"

#include <cstdlib>
#include <stdexcept>

namespace tooltest {

namespace {

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json document() {
    Json value = parse();
    skip();
    if (at_ != text_.size()) {
      fail("trailing text");
    }
    return value;
  }

private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(at_));
  }
  void skip() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  // Skips whitespace first, so callers need not do it themselves, and never reads past the end.
  char peek() {
    skip();
    if (at_ >= text_.size()) {
      fail("unexpected end");
    }
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) {
      fail(std::string("expected '") + c + "'");
    }
    ++at_;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) == w) {
      at_ += w.size();
      return true;
    }
    return false;
  }

  std::string string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) {
          fail("bad escape");
        }
        const char e = text_[at_++];
        if (e == 'n') {
          c = '\n';
        } else if (e == 't') {
          c = '\t';
        } else if (e == 'u') {
          c = static_cast<char>(
              std::strtol(std::string(text_.substr(at_, 4)).c_str(), nullptr, 16));
          at_ += 4;
        } else {
          c = e;
        }
      }
      out += c;
    }
    // If the text ran out before the closing quote, this reports "unexpected end".
    expect('"');
    return out;
  }

  Json parse() {
    Json value;
    const char c = peek();
    if (c == '{') {
      value.kind = Json::Kind::Object;
      ++at_;
      if (peek() == '}') {
        ++at_;
        return value;
      }
      // The `++at_` in the loop condition steps over the comma and is never 0, so it does not end
      // the loop. A trailing comma fails, because another key is then required.
      do {
        std::string key = string();
        expect(':');
        value.members[key] = parse();
      } while (peek() == ',' && ++at_);
      expect('}');
    } else if (c == '[') {
      value.kind = Json::Kind::Array;
      ++at_;
      if (peek() == ']') {
        ++at_;
        return value;
      }
      do {
        value.items.push_back(parse());
      } while (peek() == ',' && ++at_);
      expect(']');
    } else if (c == '"') {
      value.kind = Json::Kind::String;
      value.text = string();
    } else if (word("true")) {
      value.kind = Json::Kind::Bool;
      value.flag = true;
    } else if (word("false")) {
      value.kind = Json::Kind::Bool;
    } else if (word("null")) {
      value.kind = Json::Kind::Null;
    } else {
      // strtod needs a terminated string, which a string_view does not promise, hence the copy.
      // For "16, 32" it stops at the comma and at_ moves on by 2.
      const std::string rest(text_.substr(at_, 64));
      char* end = nullptr;
      value.number = std::strtod(rest.c_str(), &end);
      if (end == rest.c_str()) {
        fail("not a value");
      }
      value.kind = Json::Kind::Number;
      at_ += static_cast<std::size_t>(end - rest.c_str());
    }
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

} // namespace

// Gives an empty vector for a value that is not an array, since only arrays fill `items`.
std::vector<double> Json::numbers() const {
  std::vector<double> out;
  for (const Json& item : items) {
    if (item.kind != Kind::Number) {
      throw std::runtime_error("JSON: array holds a non-number");
    }
    out.push_back(item.number);
  }
  return out;
}

Json parse_json(std::string_view text) {
  return Parser(text).document();
}

} // namespace tooltest
