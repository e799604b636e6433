// Fuzz target for the strict JSON reader: the first byte picks the options
// (depth bound, byte order mark, lone surrogates, huge numbers), the rest is
// the document. A document the reader accepts must come back from its own
// dump as the same tree, and a refusal must be describable: Describe reads
// the text at the failure's offset.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "jsonx/jsonx.hpp"

namespace {

// Any value the reader builds, none refused: the reader's own checks are what
// is fuzzed.
class Counter final : public pelk::jsonx::Handler {
 public:
  pelk::Result<void> OnNull() override { return Count(); }
  pelk::Result<void> OnBool(bool) override { return Count(); }
  pelk::Result<void> OnNumber(const pelk::jsonx::Number&) override { return Count(); }
  pelk::Result<void> OnString(std::string&) override { return Count(); }
  pelk::Result<void> OnKey(std::string&) override { return Count(); }
  pelk::Result<void> OnStartObject() override { return Count(); }
  pelk::Result<void> OnEndObject() override { return Count(); }
  pelk::Result<void> OnStartArray() override { return Count(); }
  pelk::Result<void> OnEndArray() override { return Count(); }
  pelk::Error Refuse(const pelk::jsonx::Failure& failure, std::string_view text) override {
    if (failure.offset > text.size()) __builtin_trap();
    (void)pelk::jsonx::Describe(failure, text);
    return Handler::Refuse(failure, text);
  }

 private:
  pelk::Result<void> Count() {
    ++events_;
    return {};
  }
  std::size_t events_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const pelk::jsonx::Options options{.max_depth = static_cast<std::size_t>(1 + (flags >> 4)),
                                     .allow_bom = (flags & 1) != 0,
                                     .replace_lone_surrogates = (flags & 2) != 0,
                                     .keep_huge_numbers = (flags & 4) != 0};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  Counter counter;
  const bool read = pelk::jsonx::Read(text, counter, options).has_value();
  auto parsed = pelk::jsonx::Parse(text, options);
  if (parsed.has_value() != read) __builtin_trap();  // the tree and the events agree
  if (!parsed) return 0;
  if (options.keep_huge_numbers) return 0;  // ±infinity has no JSON text of its own
  const std::string again = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  auto reparsed = pelk::jsonx::Parse(again, options);
  if (!reparsed || *reparsed != *parsed) __builtin_trap();
  return 0;
}
