/*
 * Resolves message keys to text through hash tables built from the two catalogues, with one
 * process-wide flag choosing the language. SetLang changes the flag, and T and Tf both go through
 * Find, which reads it on each lookup, so a switch takes effect from the next message on. Detect
 * works out a language from its argument and the environment but leaves the flag alone, so its
 * result has to be passed to SetLang to have an effect.
 */
#include "i18n/i18n.hpp"

#include <atomic>
#include <cstdlib>
#include <unordered_map>

namespace pelk::i18n {
namespace {

std::atomic<bool> g_french{false};

using Table = std::unordered_map<std::string_view, std::string_view>;

// The table stores views, not copies, so the entries' characters must outlive it. emplace ignores
// a key that is already present, so the first of two duplicates wins.
Table Build(std::span<const Entry> entries) {
  Table t;
  t.reserve(entries.size());
  for (const Entry& e : entries) t.emplace(e.key, e.text);
  return t;
}

// Built on first use (thread-safe static initialisation) and never changed.
const Table& EnglishTable() {
  static const Table kT = Build(English());
  return kT;
}
const Table& FrenchTable() {
  static const Table kT = Build(French());
  return kT;
}

const std::string_view* Find(std::string_view key) {
  // Relaxed order is enough because the flag guards no other data: the tables have their own
  // thread-safe initialisation. While English is selected the French table is not touched here, so
  // it is not built until a French lookup needs it.
  if (g_french.load(std::memory_order_relaxed)) {
    const Table& fr = FrenchTable();
    if (auto it = fr.find(key); it != fr.end()) return &it->second;
  }
  const Table& en = EnglishTable();
  if (auto it = en.find(key); it != en.end()) return &it->second;
  return nullptr;
}

// An unset variable and an empty one both come back as an empty view. The view points into the
// environment itself, so it must be used before that variable is changed.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::string_view Detect(std::string_view explicit_lang) {
  for (std::string_view v : {explicit_lang, Env("PELK_LANG")}) {
    // Returns literals instead of v, whose characters may belong to the caller or to the
    // environment. A value such as "FR" matches neither and falls through to the next source.
    if (v == "en" || v == "fr") return v == "en" ? "en" : "fr";
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view v = Env(name);
    // An empty variable is skipped, but a non-empty one decides at once: LC_ALL=C gives "en" even
    // when LANG is fr_FR.UTF-8.
    if (v.empty()) continue;
    // The length test comes first so that a one-letter value such as "f" is never read past its
    // end.
    bool french = v.size() >= 2 && (v[0] == 'f' || v[0] == 'F') && (v[1] == 'r' || v[1] == 'R');
    return french ? "fr" : "en";
  }
  return "en";
}

void SetLang(std::string_view lang) {
  if (lang == "en") g_french.store(false);
  if (lang == "fr") g_french.store(true);
}

std::string_view Lang() { return g_french.load() ? "fr" : "en"; }

std::string T(std::string_view key) {
  const std::string_view* text = Find(key);
  return std::string(text ? *text : key);
}

std::string Tf(std::string_view key, std::span<const Arg> args) {
  const std::string_view* text = Find(key);
  // An unknown key is not a format text, so it bypasses Sprintf and any percent sign in it stays
  // as it is.
  if (text == nullptr) return std::string(key);
  return Sprintf(*text, args);
}

}  // namespace pelk::i18n
