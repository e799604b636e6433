#pragma once
// Reading the service's answers as records: one rule for every endpoint of
// this module. Internal to src/api; include only from its .cpp files.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace pelk::api::detail {

/// The value of `key` in the record `record`; nullptr when the key is absent
/// or null, and for a null record (it reads as an empty one). A record that
/// is neither an object nor null cannot hold keys: nlohmann's find would
/// quietly answer "absent" and turn a malformed answer into an empty record,
/// so this throws nlohmann::json::type_error instead.
[[nodiscard]] inline const nlohmann::json* Field(const nlohmann::json& record, const char* key) {
  if (record.is_null()) return nullptr;
  if (!record.is_object()) {
    throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(record.type_name()),
                                             &record);
  }
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

/// A text field; empty when absent. Another type throws.
[[nodiscard]] inline std::string TextField(const nlohmann::json& record, const char* key) {
  const nlohmann::json* v = Field(record, key);
  return v == nullptr ? std::string() : v->get<std::string>();
}

/// An integer field; nullopt when absent. Another type throws.
[[nodiscard]] inline std::optional<std::int64_t> IntegerField(const nlohmann::json& record, const char* key) {
  const nlohmann::json* v = Field(record, key);
  if (v == nullptr) return std::nullopt;
  return v->get<std::int64_t>();
}

}  // namespace pelk::api::detail
