/*
 * Turns the frontmatter of an agent file into typed fields, or returns the first fault met. The
 * YAML parser yields a list of entries, and DecodeFrontmatter hands each value to the reader for
 * its key, which checks the type and the text. A fault in one entry discards the fields already
 * read.
 */
#include "agentspec/agentspec.hpp"

#include "i18n/gofmt.hpp"
#include "i18n/utf8.hpp"
#include "yaml/yaml.hpp"

namespace pelk::agentspec {
namespace {

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves all the readers.
std::unexpected<Error> Bad(std::string message) { return std::unexpected(errdefs::Plain(std::move(message))); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Only a scalar that resolved to a string is text: `123`, `true` and `null`
// written plainly are not.
Result<std::string> Text(const yaml::Value& v, std::string_view key) {
  if (v.kind != yaml::Kind::kString) return Bad(i18n::Format("%s must be a string", key));
  if (HasNul(v.text)) return Bad(i18n::Format("%s contains a NUL byte", key));
  return v.text;
}

// Accepts one string, split into patterns, or a list of strings. Both forms then share
// de-duplication and validation, so one bad pattern rejects the whole list.
Result<std::vector<std::string>> AllowedTools(const yaml::Value& v) {
  std::vector<std::string> raw;
  if (v.kind == yaml::Kind::kString) {
    if (HasNul(v.text)) return Bad("allowed-tools contains a NUL byte");
    raw = toolscope::SplitAllowedTools(v.text);
  } else if (v.kind == yaml::Kind::kSequence) {
    for (const yaml::Value& item : v.items) {
      if (item.kind != yaml::Kind::kString) return Bad("allowed-tools must be a string or a list of strings");
      if (HasNul(item.text)) return Bad("allowed-tools entry contains a NUL byte");
      // Trimming only serves the blank test; the entry is kept as written.
      if (i18n::TrimUnicodeSpace(item.text).empty()) return Bad("allowed-tools entries cannot be empty");
      raw.push_back(item.text);
    }
  } else {
    return Bad("allowed-tools must be a string or a list of strings");
  }
  std::vector<std::string> tools = toolscope::UniqueStrings(raw);
  for (const std::string& entry : tools) {
    if (std::optional<std::string> wrong = toolscope::ValidateToolPattern(entry)) {
      return Bad(i18n::Format("invalid allowed-tools entry %q: %s", entry, *wrong));
    }
  }
  return tools;
}

}  // namespace

Result<Frontmatter> DecodeFrontmatter(std::string_view text) {
  auto doc = yaml::ParseFrontmatterMapping(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  Frontmatter out;
  for (const auto& [key, value] : doc->entries) {
    // Checked before the key is compared or quoted in an error message.
    if (HasNul(key)) return Bad("frontmatter key contains a NUL byte");
    if (key == "name") {
      auto name = Text(value, key);
      if (!name) return std::unexpected(std::move(name).error());
      out.name = std::move(*name);
    } else if (key == "description") {
      auto description = Text(value, key);
      if (!description) return std::unexpected(std::move(description).error());
      out.description = std::move(*description);
    } else if (key == "allowed-tools") {
      auto tools = AllowedTools(value);
      if (!tools) return std::unexpected(std::move(tools).error());
      // Assigning even an empty list sets the optional, which keeps "allowed-tools: []" distinct
      // from a missing key.
      out.allowed_tools = std::move(*tools);
    } else {
      return Bad(i18n::Format("unknown frontmatter key %q", key));
    }
  }
  return out;
}

}  // namespace pelk::agentspec
