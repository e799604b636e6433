/*
 * Checks that the two catalogues agree with each other, that lookup falls back as intended, and
 * that language detection ranks its sources in the right order. Language and environment are
 * process-wide state, so two guard classes save them and put them back when a scope ends, which
 * keeps one case from influencing the next. The catalogue checks walk the real tables, so entries
 * added later are covered without changing the tests.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace pelk::i18n {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // Saves a variable on the first Set only. A second Set of the same name would otherwise record
    // the test's own value as the one to restore.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // No value removes the variable, while an empty string sets it to empty; the detection cases
    // use both.
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts the current language back when the scope ends, so a test can call SetLang freely even if it
// returns early.
class LangGuard {
 public:
  LangGuard() : saved_(Lang()) {}
  ~LangGuard() { SetLang(saved_); }

 private:
  std::string saved_;
};

// Extracts the format verbs in order, with their flags, width and precision. For example, "%.0f%%
// used" gives "%.0f" and "%%".
std::vector<std::string> Placeholders(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    std::size_t j = i + 1;
    while (j < text.size() && std::string_view("-+ #0123456789.").find(text[j]) != std::string_view::npos) ++j;
    // A percent sign with no verb before the end of the text adds nothing.
    if (j < text.size()) out.emplace_back(text.substr(i, j - i + 1));
    // Leaves i on the verb, and the loop's own increment steps past it. The second sign of "%%" is
    // therefore not taken as the start of another placeholder.
    i = j;
  }
  return out;
}

TEST(Catalogue, BothLanguagesHaveTheSameKeysAndPlaceholders) {
  std::map<std::string_view, std::string_view> en, fr;
  // emplace reports false when the key is already there, which turns a duplicate into a failure
  // instead of letting it vanish in the map.
  for (const Entry& e : English()) EXPECT_TRUE(en.emplace(e.key, e.text).second) << "duplicate " << e.key;
  for (const Entry& e : French()) EXPECT_TRUE(fr.emplace(e.key, e.text).second) << "duplicate " << e.key;
  for (const auto& [key, text] : en) {
    auto it = fr.find(key);
    if (it == fr.end()) {
      ADD_FAILURE() << "French lacks " << key;
      continue;
    }
    // Compares the order as well as the verbs, because arguments are matched by position: a
    // translation that swapped %d and %s would receive the wrong types.
    EXPECT_EQ(Placeholders(text), Placeholders(it->second)) << key;
  }
  // The loop above starts from the English keys, so this reverse pass is needed to find keys that
  // exist only in French.
  for (const auto& [key, text] : fr) EXPECT_TRUE(en.contains(key)) << "English lacks " << key;
}

TEST(Catalogue, KeysAreLowerCaseAndDotted) {
  // Walking English alone is enough as long as the test above holds, since it requires both
  // languages to have the same keys.
  for (const Entry& e : English()) {
    EXPECT_NE(e.key.find('.'), std::string_view::npos) << e.key;
    for (char c : e.key) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_') << e.key;
  }
}

TEST(Catalogue, LookupFallsBackToEnglishThenToTheKey) {
  LangGuard lang;
  SetLang("fr");
  EXPECT_EQ(T("api.interrupted"), "Interrompu.");
  EXPECT_EQ(T("no.such_key", 42, "x"), "no.such_key") << "unknown keys are never formatted";
  EXPECT_EQ(T("api.request_failed", "boom"), "Échec de la requête : boom");
  SetLang("de");
  EXPECT_EQ(Lang(), "fr") << "an unknown language changes nothing";
  SetLang("en");
  EXPECT_EQ(T("api.request_failed", "HTTP 422"), "Request failed: HTTP 422");
  // A call with a key alone picks the overload that does no formatting, so %s stays in the text
  // and is not reported as missing.
  EXPECT_EQ(T("api.request_failed"), "Request failed: %s") << "without arguments the text stands as is";
}

TEST(Detect, FollowsTheExplicitValueThenPelkLangThenTheFirstLocaleVariable) {
  struct Case {
    std::string explicit_lang;
    std::optional<std::string> pelk_lang, lc_all, lc_messages, lang;
    std::string want;
  };
  // In the environment columns {} leaves a variable unset and "" sets it to empty. The rows show
  // that "FR" is refused in PELK_LANG, which wants an exact match, yet accepted in LANG, where
  // case is ignored.
  const Case cases[] = {
      {"fr", "en", {}, {}, {}, "fr"},
      {"de", "fr", {}, {}, {}, "fr"},
      {"", "FR", {}, {}, "fr_FR.UTF-8", "fr"},
      {"", "FR", {}, {}, {}, "en"},
      {"", {}, "C", {}, "fr_FR.UTF-8", "en"},
      {"", {}, "", "fr_CA", "en_US", "fr"},
      {"", {}, {}, {}, "FR", "fr"},
      {"", {}, {}, {}, "f", "en"},
      {"", {}, {}, {}, {}, "en"},
      {"EN", {}, {}, {}, "fr_BE", "fr"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that its destructor restores the environment before the next
    // case starts.
    EnvGuard env;
    env.Set("PELK_LANG", c.pelk_lang);
    env.Set("LC_ALL", c.lc_all);
    env.Set("LC_MESSAGES", c.lc_messages);
    env.Set("LANG", c.lang);
    EXPECT_EQ(Detect(c.explicit_lang), c.want) << "explicit=" << c.explicit_lang;
  }
}

}  // namespace
}  // namespace pelk::i18n
