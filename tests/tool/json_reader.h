// A small JSON reader for the tests: enough to read back what the tool writes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tooltest {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  bool has(const std::string& key) const { return members.count(key) != 0; }
  // The member `key`; throws std::out_of_range when there is none.
  const Json& operator[](const std::string& key) const { return members.at(key); }
  std::vector<double> numbers() const;
};

// Parses exactly one JSON value (surrounding white space allowed); throws
// std::runtime_error on anything else.
Json parse_json(std::string_view text);

} // namespace tooltest
