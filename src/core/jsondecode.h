// Strict decoding of the service's JSON answers and stream messages into
// the caller's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace companion {

// Reads the members of one JSON object into the fields of a record. A key
// that is missing or null leaves its field as it is; a value of another
// type, or a number that does not fit the field, is an error (the first one
// is kept and later reads do nothing). Keys that are not read are ignored.
//   Status decodeRecord(const nlohmann::json& j, Ack& a) {
//     return JsonRecord(j).field("type", a.type).field("seq", a.seq).status();
//   }
class JsonRecord {
 public:
  // An error unless j is an object. j must outlive the reader.
  explicit JsonRecord(const nlohmann::json& j);
  JsonRecord& field(const char* key, std::string& out);
  JsonRecord& field(const char* key, int64_t& out);   // integers only, within int64
  JsonRecord& field(const char* key, uint64_t& out);  // non-negative integers only
  Status status() const;

 private:
  const nlohmann::json* member(const char* key);

  const nlohmann::json& j_;
  std::optional<Error> err_;
};

// Parses text as one JSON document; the error carries the parser's text.
Result<nlohmann::json> parseJSON(std::string_view text);

// Parses text into out: a nlohmann::json as it is, any other type through
// its decodeRecord (found by argument-dependent lookup).
template <class T>
Status decodeJSON(std::string_view text, T& out) {
  auto j = parseJSON(text);
  if (!j) return std::unexpected(std::move(j.error()));
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = std::move(*j);
    return {};
  } else {
    return decodeRecord(*j, out);
  }
}

}  // namespace companion
