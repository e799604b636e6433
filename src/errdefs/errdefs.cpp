/*
 * Builds error values and searches them along their cause links. Wrapping moves the cause behind a
 * shared pointer to const, so copies of a wrapper share one chain. Searches run from the outermost
 * error inwards and stop at the first match.
 */
#include "errdefs/errdefs.hpp"

#include <cstring>

namespace pelk {

std::string Error::text() const {
  if (code.empty()) return message;
  std::string out;
  // The 4 is the separator: two spaces and a middle dot, which takes two bytes in UTF-8.
  out.reserve(code.size() + message.size() + 4);
  out += code;
  out += " \u00b7 ";
  out += message;
  return out;
}

}  // namespace pelk

namespace pelk::errdefs {

Error New(Code code, std::string message) { return Error{.code = std::string(code), .message = std::move(message)}; }

Error Wrap(Code code, std::string message, Error cause) {
  Error e = New(code, std::move(message));
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Plain(std::string message, std::string_view kind) {
  return Error{.message = std::move(message), .kind = std::string(kind)};
}

Error FromErrno(std::string_view context, int errnum) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(errnum);
  return Error{.message = std::move(msg), .errnum = errnum};
}

Error WithContext(std::string_view context, Error cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message;
  // The errno must be read before the next line moves `cause` away.
  Error e{.message = std::move(msg), .errnum = ErrnoOf(cause)};
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// The view may point into the chain of `err`, so it must not outlive that error.
Code CodeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (!e->code.empty()) return e->code;
  }
  return codes::kInternal;
}

bool HasKind(const Error& err, std::string_view kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->kind == kind) return true;
  }
  return false;
}

int ErrnoOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause.get()) {
    if (e->errnum != 0) return e->errnum;
  }
  return 0;
}

int ClassOf(Code code) {
  // The length test comes first and keeps the indexing in range. "CODE1-0004" passes and gives 1.
  if (code.size() != 10 || !code.starts_with("CODE") || code[5] != '-') return 0;
  for (std::size_t i : {4u, 6u, 7u, 8u, 9u}) {
    if (code[i] < '0' || code[i] > '9') return 0;
  }
  return code[4] == '0' ? 0 : code[4] - '0';
}

}  // namespace pelk::errdefs
