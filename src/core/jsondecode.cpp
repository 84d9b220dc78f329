#include "core/jsondecode.h"

#include <limits>

#include <fmt/format.h>

namespace companion {
namespace {

// The value as the error shows it: numbers in full, other kinds by name.
std::string shown(const nlohmann::json& v) {
  return v.is_number() ? v.dump() : std::string(v.type_name());
}

}  // namespace

JsonRecord::JsonRecord(const nlohmann::json& j) : j_(j) {
  if (!j.is_object()) err_ = Error{fmt::format("want a JSON object, got {}", j.type_name())};
}

const nlohmann::json* JsonRecord::member(const char* key) {
  if (err_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

JsonRecord& JsonRecord::field(const char* key, std::string& out) {
  if (const auto* v = member(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      err_ = Error{fmt::format("\"{}\": want a string, got {}", key, shown(*v))};
  }
  return *this;
}

JsonRecord& JsonRecord::field(const char* key, int64_t& out) {
  if (const auto* v = member(key)) {
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      out = int64_t(v->get<uint64_t>());
    else if (v->is_number_integer() && !v->is_number_unsigned())
      out = v->get<int64_t>();
    else
      err_ = Error{fmt::format("\"{}\": want a signed 64-bit integer, got {}", key, shown(*v))};
  }
  return *this;
}

JsonRecord& JsonRecord::field(const char* key, uint64_t& out) {
  if (const auto* v = member(key)) {
    if (v->is_number_unsigned())
      out = v->get<uint64_t>();
    else
      err_ = Error{fmt::format("\"{}\": want an unsigned 64-bit integer, got {}", key, shown(*v))};
  }
  return *this;
}

Status JsonRecord::status() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the text it read last, and an answer may carry a
    // token: errors end before the quote.
    std::string msg = e.what();
    if (const size_t quote = msg.find("; last read: "); quote != std::string::npos) msg.erase(quote);
    return fail(std::move(msg));
  }
}

}  // namespace companion
