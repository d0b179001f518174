// The message catalog carried inside the program: every language complete and faithful to the
// English keys, and every text the program looks up present in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "localization/localization.h"
#include "testutil/testutil.h"

namespace lumadora::localization {
namespace {

using nlohmann::ordered_json;

// The formatting verbs of a text as (argument position, verb letter) pairs, in the order the
// arguments are taken: "%s %[3]d %q" gives (1,s) (3,d) (4,q). "%%" is no verb.
std::vector<std::pair<int, char>> Verbs(const std::string& text) {
  // Trace of "%s %[3]d %q": s takes position 1, the index sets the counter to 3 so d takes 3, and
  // q follows with 4. A malformed verb is recorded as (-1, '?') and ends the scan, so it differs
  // from an ordinary verb instead of being dropped silently.
  std::vector<std::pair<int, char>> out;
  int next = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      continue;
    }
    size_t j = i + 1;
    // Flags, width and precision are skipped, not recorded, so a translation may pad differently
    // from its key.
    while (j < text.size() && std::strchr("-+# 0123456789.", text[j]) != nullptr) {
      ++j;
    }
    if (j < text.size() && text[j] == '[') {
      size_t close = text.find(']', j);
      if (close == std::string::npos) {
        out.emplace_back(-1, '?');
        break;
      }
      // An explicit index moves the counter itself, so verbs without an index carry on from there.
      // std::stoi throws when the brackets hold no number.
      next = std::stoi(text.substr(j + 1, close - j - 1));
      j = close + 1;
    }
    // The text ended in the middle of a verb, as in "50%" or "%-5".
    if (j >= text.size()) {
      out.emplace_back(-1, '?');
      break;
    }
    // For "%%" nothing is recorded and the counter stays where it is, since no argument is taken.
    if (text[j] != '%') {
      out.emplace_back(next++, text[j]);
    }
    // Resuming after the verb letter keeps the second sign of "%%" from being read as the start of
    // another verb.
    i = j;
  }
  return out;
}

// Matches may overlap, because the search resumes one character on: "\n\n\n" holds "\n\n" twice.
// An extra blank line therefore changes the count.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// When nothing but line feeds is there, the search gives npos and substr returns the whole string.
// An empty string stays empty.
std::string LeadingFeeds(const std::string& s) { return s.substr(0, s.find_first_not_of('\n')); }
std::string TrailingFeeds(const std::string& s) {
  size_t last = s.find_last_not_of('\n');
  return last == std::string::npos ? s : s.substr(last + 1);
}
// Feeds at both ends are left out first: "\nA\n" has no inner feed, "\nA\nB\n" has one. An empty
// text or one made of feeds alone has none.
bool InnerFeed(const std::string& s) {
  size_t first = s.find_first_not_of('\n');
  size_t last = s.find_last_not_of('\n');
  return first != std::string::npos &&
         s.substr(first, last - first + 1).find('\n') != std::string::npos;
}

// What a translation must keep of its key, as a list of complaints (empty: faithful).
std::vector<std::string> Unfaithful(const std::string& key, const std::string& text) {
  std::vector<std::string> out;
  // Taking the vector by value lets it be sorted without touching the caller's. Sorting drops the
  // order of appearance but keeps position and letter: "%s → %s" and "%[2]s ← %[1]s" both become
  // (1,s) (2,s).
  auto sorted = [](std::vector<std::pair<int, char>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // There is no early return, so an empty text can collect the later complaints too.
  if (text.empty()) {
    out.push_back("empty");
  }
  if (sorted(Verbs(key)) != sorted(Verbs(text))) {
    out.push_back("placeholders differ");
  }
  if (LeadingFeeds(key) != LeadingFeeds(text) || TrailingFeeds(key) != TrailingFeeds(text)) {
    out.push_back("leading or trailing line feeds differ");
  }
  // The check goes one way only. A key that is already wrapped may be wrapped elsewhere in the
  // translation, but a one-line key must stay on one line.
  if (!InnerFeed(key) && InnerFeed(text)) {
    out.push_back("line feed inside a one-line text");
  }
  if (Count(key, "\n\n") != Count(text, "\n\n")) {
    out.push_back("paragraph breaks differ");
  }
  if (Count(key, "\t") != Count(text, "\t")) {
    out.push_back("tabs differ");
  }
  return out;
}

// Tests the checker itself with one small pair for each rule, so that a catalog passing the tests
// below means something.
TEST(CatalogCheck, CatchesUnfaithfulTranslations) {
  struct Case {
    const char* name;
    const char* key;
    const char* text;
    bool faithful;
  } cases[] = {
      {"same verbs", "Added %s\n", "Hinzugefügt: %s\n", true},
      {"verbs reordered by position", "%s → %s available.\n", "%[2]s ← %[1]s dispo.\n", true},
      {"positional after sequential", "%q matches %d folders", "%[2]d Ordner passen zu %[1]q",
       true},
      {"verb dropped", "Freed %s\n", "Freigegeben\n", false},
      {"verb changed", "folders\t%d\n", "Ordner\t%s\n", false},
      {"position out of range", "Added %s\n", "%[2]s\n", false},
      {"trailing feed lost", "Added %s\n", "Hinzugefügt %s", false},
      {"leading feed lost", "\nshutting down…", "Beenden …", false},
      {"feed added to a one-line text", "Order updated.", "Reihenfolge\naktualisiert.", false},
      {"re-wrapped paragraph", "Whether to start\nat login.", "Ob beim\nAnmelden\nstarten.", true},
      {"paragraph break lost", "A\n\nB", "A\nB", false},
      {"tab lost", "serving\t%s\n", "aktiv %s\n", false},
      {"empty", "Cancelled.", "", false},
      {"percent sign is no verb", "100%% done %s", "%s 100%% fertig", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto complaints = Unfaithful(c.key, c.text);
    // The first complaint is printed to explain a pair wrongly rejected. A pair wrongly accepted
    // has none, hence the guard before indexing.
    EXPECT_EQ(complaints.empty(), c.faithful) << (complaints.empty() ? "" : complaints[0]);
  }
}

// With exceptions off, a document that does not parse comes back as a discarded value. That is no
// object, so callers assert is_object() before they use the result. The ordered type keeps the
// document's own key order, which the comparisons below rely on.
ordered_json Catalog() {
  return ordered_json::parse(EmbeddedCatalog(), nullptr, /*allow_exceptions=*/false);
}

TEST(EmbeddedCatalog, EveryLanguageHasEveryKeyFaithfully) {
  ordered_json doc = Catalog();
  ASSERT_TRUE(doc.is_object()) << "the embedded catalog is not a JSON object";
  std::vector<std::string> tags;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    tags.push_back(it.key());
  }
  // Comparing vectors checks the order of the languages as well as their presence.
  EXPECT_EQ(tags, (std::vector<std::string>{"ja", "zh-Hans", "zh-Hant", "de", "ko", "fr", "es",
                                            "pt", "it"}));
  // Every language is held to the same key list; the first language's keys are the reference.
  std::vector<std::string> reference;
  for (auto it = doc.front().begin(); it != doc.front().end(); ++it) {
    reference.push_back(it.key());
  }
  ASSERT_FALSE(reference.empty());
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag);
    const ordered_json& lang = doc[tag];
    std::vector<std::string> keys;
    for (auto it = lang.begin(); it != lang.end(); ++it) {
      // The key is recorded before its value is checked, so a value that is no text is reported
      // once and does not also upset the key list.
      keys.push_back(it.key());
      if (!it.value().is_string()) {
        ADD_FAILURE() << "not a text: " << it.key();
        continue;
      }
      for (const std::string& complaint : Unfaithful(it.key(), it.value().get<std::string>())) {
        ADD_FAILURE() << complaint << ": " << testing::PrintToString(it.key()) << " -> "
                      << testing::PrintToString(it.value().get<std::string>());
      }
    }
    // Order counts here too: the same keys in another sequence fail.
    EXPECT_EQ(keys, reference);
  }
}

// The C++ string literal's text: the escapes the program's sources use, decoded.
std::string Unescape(const std::string& literal) {
  std::string out;
  // One pass from left to right, so an escaped backslash followed by n yields a backslash and an
  // n, not a line feed.
  for (size_t i = 0; i < literal.size(); ++i) {
    // A backslash that ends the literal has nothing to escape and is kept as it is.
    if (literal[i] != '\\' || i + 1 == literal.size()) {
      out += literal[i];
      continue;
    }
    char c = literal[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:  // \" \\ \'
        out += c;
    }
  }
  return out;
}

// Every text the sources look up with Terminal("..."), adjacent literals joined.
std::map<std::string, std::string> LookedUpTexts() {
  std::map<std::string, std::string> texts;  // text -> where
  // Group 1 takes one or more adjacent literals with white space between them, up to the closing
  // parenthesis. A call whose argument is a variable or an expression does not match. The scan
  // reads raw source, so a call inside a comment counts as well.
  const std::regex call(R"re(Terminal\(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)\))re");
  const std::regex piece(R"re("((?:[^"\\\n]|\\.)*)")re");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(LUMADORA_SOURCE_DIR "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") {
      continue;
    }
    const std::string source = testutil::ReadText(entry.path().string());
    // The regex iterators point into the string they search, so source, and literals below, are
    // named locals that outlive their loops. The default-constructed end serves both loops.
    for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
      std::string joined;
      const std::string literals = (*m)[1].str();
      for (std::sregex_iterator p(literals.begin(), literals.end(), piece); p != end; ++p) {
        // Each piece is decoded before joining: the literals "Added " and "%s\n" give "Added %s"
        // and a real line feed, the form the parsed JSON keys have.
        joined += Unescape((*p)[1].str());
      }
      // A text found in several places keeps the first file met, so a failure names just one of
      // them.
      texts.emplace(joined, entry.path().filename().string());
    }
  }
  return texts;
}

TEST(EmbeddedCatalog, HoldsEveryTextTheProgramLooksUp) {
  ordered_json doc = Catalog();
  ASSERT_TRUE(doc.is_object());
  auto texts = LookedUpTexts();
  // The sources use Terminal in many places; finding none means the scan itself broke.
  ASSERT_FALSE(texts.empty());
  for (const auto& [text, file] : texts) {
    // Each language is asked separately, so one text missing everywhere gives one failure per
    // language.
    for (auto lang = doc.begin(); lang != doc.end(); ++lang) {
      EXPECT_TRUE(lang->contains(text)) << lang.key() << " has no translation of "
                                        << testing::PrintToString(text) << " (" << file << ")";
    }
  }
}

// A key nothing looks up is a text the program lost on the way: its translations would be kept
// up to date for nobody.
TEST(EmbeddedCatalog, HasNoTextTheProgramNeverLooksUp) {
  ordered_json doc = Catalog();
  ASSERT_TRUE(doc.is_object());
  const auto texts = LookedUpTexts();
  for (auto lang = doc.begin(); lang != doc.end(); ++lang) {
    for (auto key = lang->begin(); key != lang->end(); ++key) {
      EXPECT_TRUE(texts.count(key.key()) == 1)
          << lang.key() << " translates " << testing::PrintToString(key.key())
          << ", which no Terminal(\"...\") call in the sources looks up";
    }
  }
}

TEST(EmbeddedCatalog, GermanReordersItsArgumentsByPosition) {
  const Table de = CatalogTable(EmbeddedCatalog(), "de");
  const std::string key = "Updating %s → %s ...\n";
  const std::string text = Lookup(de, key);
  // Lookup returns the key itself when there is no translation, so equality here would mean the
  // entry is gone.
  ASSERT_NE(text, key);
  ASSERT_NE(text.find("%[1]s"), std::string::npos) << text;
  ASSERT_NE(text.find("%[2]s"), std::string::npos) << text;
  // The expected text is built from the translation itself, so its wording can change without
  // breaking this test. The assertions above guarantee that both searches succeed, and 5 is the
  // length of "%[1]s".
  std::string want = text;
  want.replace(want.find("%[1]s"), 5, "1.0.13");
  want.replace(want.find("%[2]s"), 5, "1.1.0");
  EXPECT_EQ(base::Format(text, "1.0.13", "1.1.0"), want);
}

TEST(CatalogTable, ReadsOneLanguageAndFallsBackToEnglish) {
  const std::string doc = R"({"de": {"Cancelled.": "Abgebrochen.", "Updated.": "", "Odd": 3},
                               "ja": {"Cancelled.": "キャンセルしました。"}})";
  // Apart from the two translated rows, each case must give back the English text unchanged,
  // whether the entry, the language or the whole document is unusable.
  struct Case {
    const char* name;
    std::string document;
    const char* tag;
    const char* text;
    const char* want;
  } cases[] = {
      {"translated", doc, "de", "Cancelled.", "Abgebrochen."},
      {"other language", doc, "ja", "Cancelled.", "キャンセルしました。"},
      {"empty translation", doc, "de", "Updated.", "Updated."},
      {"not a text", doc, "de", "Odd", "Odd"},
      {"no entry", doc, "de", "Order updated.", "Order updated."},
      {"English has no table", doc, "en", "Cancelled.", "Cancelled."},
      {"language missing", doc, "fr", "Cancelled.", "Cancelled."},
      {"broken document", "{\"de\": {", "de", "Cancelled.", "Cancelled."},
      {"not an object", "[1, 2]", "de", "Cancelled.", "Cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lookup(CatalogTable(c.document, c.tag), c.text), c.want);
  }
}

}  // namespace
}  // namespace lumadora::localization
