/*
 * Turns the bytes of a chat stream into one turn, reporting fragments through callbacks as they
 * arrive. Feed cuts the bytes into lines and keeps an unfinished one in partial_; Line counts each
 * line against the answer's limit and hands "data:" payloads to Payload, which decodes the JSON
 * and adds to turn_ and calls_. The stream ends with "[DONE]", which leaves error_ empty, or
 * through EndWith, which fills it. Once ended_ is set, Feed, Finish and Fail change nothing, so
 * the first outcome stands and what was read before it can still be taken.
 */
#include "api/sse.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "i18n/i18n.hpp"
#include "i18n/utf8.hpp"

namespace pelk::api {
namespace {

using nlohmann::json;
namespace codes = errdefs::codes;

// Decoding follows the usual rule for typed records: a missing or null field
// keeps its zero value, a field of the wrong type makes the chunk unreadable.
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Integers need their own test because the parser stores a non-negative number such as 3 as
// number_unsigned, which a plain comparison with number_integer would refuse.
const json* Field(const json& obj, const char* key, json::value_t want) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  bool ok = want == json::value_t::number_integer ? it->is_number_integer() : it->type() == want;
  if (!ok) throw TypeError(std::string("field ") + key + " has the wrong type");
  return &*it;
}

// The view points into `obj`, so it must not outlive the parsed chunk; whatever the turn keeps is
// copied out of it.
std::string_view Str(const json& obj, const char* key) {
  const json* v = Field(obj, key, json::value_t::string);
  return v ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::int64_t Integer(const json& obj, const char* key) {
  const json* v = Field(obj, key, json::value_t::number_integer);
  return v ? v->get<std::int64_t>() : 0;
}

// Token counts from the service: never below zero.
std::int64_t Count(const json& obj, const char* key) { return std::max<std::int64_t>(Integer(obj, key), 0); }

// A limit as the refusal names it: "8 MiB", "8 KiB" or "100 bytes".
std::string Size(std::size_t bytes) {
  // A unit is used only when it divides evenly: 8192 gives "8 KiB", but 1536 gives "1536 bytes".
  // Zero is kept out because it would divide evenly and read "0 MiB".
  if (bytes > 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// The reader's error carries the general "bad response" text; the limit that was passed is found
// only in its cause.
Error TooMuch(std::string what) {
  return errdefs::Wrap(errdefs::codes::kBadResponse, T("api.bad_response"), errdefs::Plain(std::move(what)));
}

}  // namespace

StreamReader::StreamReader(Callbacks callbacks, StreamLimits limits) : cb_(std::move(callbacks)), limits_(limits) {}

bool StreamReader::Feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before the append, so the buffer never grows past the limit however many pieces
      // arrive without a line feed.
      if (partial_.size() + bytes.size() > limits_.line) {
        EndWith(TooMuch("stream line longer than " + Size(limits_.line)));
        break;
      }
      partial_.append(bytes);
      break;
    }
    std::string_view piece = bytes.substr(0, nl + 1);
    bytes.remove_prefix(nl + 1);
    // A line that lies whole within `bytes` is passed on as a view, without a copy through
    // partial_.
    if (partial_.empty()) {
      Line(piece);
    } else if (partial_.size() + piece.size() > limits_.line) {
      EndWith(TooMuch("stream line longer than " + Size(limits_.line)));
    } else {
      partial_.append(piece);
      // The joined line moves to a local so that partial_ is already empty for the next line while
      // the view given to Line stays valid.
      std::string whole = std::move(partial_);
      partial_.clear();
      Line(whole);
    }
  }
  return !ended_;
}

void StreamReader::Finish() {
  if (ended_) return;
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    Line(last);
  }
  // The last line may itself have been "[DONE]" or a failure; only a stream still open after it
  // counts as cut short.
  if (!ended_) EndWith(errdefs::New(codes::kInterrupted, T("api.stream_cut")));
}

void StreamReader::Fail(Error read_error) {
  if (ended_) return;
  EndWith(errdefs::Wrap(codes::kUnreachable, T("api.stream_cut"), std::move(read_error)));
}

void StreamReader::EndWith(Error e) {
  ended_ = true;
  error_ = std::move(e);
}

void StreamReader::Line(std::string_view raw) {
  // The size includes the line ending. A line that crosses the limit is neither reported as
  // activity nor decoded.
  received_ += raw.size();
  if (received_ > limits_.answer_bytes) {
    return EndWith(TooMuch("stream of one answer longer than " + Size(limits_.answer_bytes)));
  }
  if (!raw.empty() && cb_.activity) cb_.activity();
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  // Blank lines, comments and other fields such as "event:" end here, after they have been
  // counted.
  if (!raw.starts_with("data:")) return;
  raw.remove_prefix(5);
  if (raw.starts_with(' ')) raw.remove_prefix(1);
  if (raw == "[DONE]") {
    ended_ = true;
    return;
  }
  Payload(raw);
}

void StreamReader::Payload(std::string_view data) {
  // The parser refuses invalid UTF-8; a stray byte from the service should
  // cost one character, not the whole answer.
  std::string repaired;
  if (!i18n::ValidUtf8(data)) {
    repaired = i18n::RepairUtf8(data);
    data = repaired;
  }
  json chunk;
  try {
    chunk = json::parse(data);
  } catch (const json::exception& e) {
    EndWith(errdefs::Wrap(codes::kBadResponse, T("api.bad_response"), errdefs::Plain(e.what())));
    return;
  }
  try {
    if (chunk.is_null()) return;
    if (!chunk.is_object()) throw TypeError("stream chunk is not an object");
    // An error object ends the stream before anything else in the same chunk is read.
    if (const json* err = Field(chunk, "error", json::value_t::object)) {
      std::string_view msg = i18n::TrimSpace(Str(*err, "message"));
      EndWith(errdefs::New(codes::kBadResponse, msg.empty() ? T("api.upstream") : std::string(msg)));
      return;
    }
    if (const json* usage = Field(chunk, "usage", json::value_t::object)) {
      // Each usage record replaces the one before it as a whole; counts are not added up across
      // chunks.
      turn_.usage = protocol::Usage{Count(*usage, "prompt_tokens"), Count(*usage, "completion_tokens"),
                                    Count(*usage, "total_tokens")};
    }
    if (const json* cites = Field(chunk, "citations", json::value_t::array)) {
      for (const json& c : *cites) {
        if (c.is_null()) continue;
        if (!c.is_string()) throw TypeError("citation is not a string");
        const auto& url = c.get_ref<const std::string&>();
        if (url.empty()) continue;
        if (std::find(turn_.citations.begin(), turn_.citations.end(), url) == turn_.citations.end()) {
          turn_.citations.push_back(url);
        }
      }
    }
    const json* choices = Field(chunk, "choices", json::value_t::array);
    if (choices == nullptr || choices->empty()) return;
    const json& choice = (*choices)[0];
    if (choice.is_null()) return;
    if (!choice.is_object()) throw TypeError("choice is not an object");
    if (const json* delta = Field(choice, "delta", json::value_t::object)) {
      // Reasoning goes only to the callback; it is neither stored in the turn nor counted against
      // the text limit.
      if (auto r = Str(*delta, "reasoning_content"); !r.empty() && cb_.reasoning) cb_.reasoning(r);
      if (auto text = Str(*delta, "content"); !text.empty()) {
        // A fragment that would cross the limit is dropped whole, and the callback does not see it
        // either.
        if (turn_.text.size() + text.size() > limits_.answer_text) {
          return EndWith(TooMuch("answer text longer than " + Size(limits_.answer_text)));
        }
        turn_.text.append(text);
        if (cb_.text) cb_.text(text);
      }
      if (const json* calls = Field(*delta, "tool_calls", json::value_t::array)) {
        for (const json& d : *calls) {
          if (d.is_null()) continue;
          if (!d.is_object()) throw TypeError("tool call is not an object");
          const std::int64_t index = Integer(d, "index");
          // Only a new index can exceed the limit, so calls already begun may still receive
          // fragments when the table is full. A fragment without an index belongs to call 0.
          if (!calls_.contains(index) && calls_.size() >= limits_.tool_calls) {
            return EndWith(TooMuch("more than " + std::to_string(limits_.tool_calls) + " tool calls in one answer"));
          }
          Accumulator& acc = calls_[index];
          // A later non-empty id or name replaces the earlier one, while arguments are appended
          // piece by piece.
          if (auto id = Str(d, "id"); !id.empty()) acc.id = id;
          if (const json* fn = Field(d, "function", json::value_t::object)) {
            if (auto name = Str(*fn, "name"); !name.empty()) acc.name = name;
            std::string_view piece = Str(*fn, "arguments");
            if (acc.arguments.size() + piece.size() > limits_.call_arguments) {
              return EndWith(TooMuch("tool call arguments longer than " + Size(limits_.call_arguments)));
            }
            if (arguments_ + piece.size() > limits_.answer_arguments) {
              return EndWith(
                  TooMuch("tool call arguments of one answer longer than " + Size(limits_.answer_arguments)));
            }
            acc.arguments.append(piece);
            arguments_ += piece.size();
          }
        }
      }
    }
    if (auto reason = Str(choice, "finish_reason"); !reason.empty()) turn_.finish_reason = reason;
  } catch (const std::exception& e) {  // TypeError or a json type error
    // What the chunk had added before the unreadable field stays in the turn.
    EndWith(errdefs::Wrap(codes::kBadResponse, T("api.bad_response"), errdefs::Plain(e.what())));
  }
}

Turn StreamReader::TakeTurn() {
  Turn out = std::move(turn_);
  turn_ = Turn{};
  out.tool_calls.clear();
  arguments_ = 0;
  // The map iterates by key, so calls come out in index order even when call 1 arrived before call
  // 0.
  for (auto& [index, acc] : calls_) {
    out.tool_calls.push_back(
        protocol::ToolCall{.id = acc.id, .type = "function", .function = {acc.name, acc.arguments}});
  }
  return out;
}

}  // namespace pelk::api
