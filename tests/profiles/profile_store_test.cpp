// The profile store in memory: order and names, keys and values, the defaults,
// the record access and the "%" substitution of every read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "profiles/profile_store.h"
#include "store_test_support.h"

namespace {

using store_test::dump;
using Names = std::vector<std::string>;

TEST(ProfileStoreTest, KeepsProfilesInOrderByExactName) {
  ProfileStore store;
  for (const char* name : {"b", "a", "x", "X", " a", "a]b"}) store.add_section(name);
  EXPECT_EQ(store.sections(), (Names{"b", "a", "x", "X", " a", "a]b"}));
  EXPECT_TRUE(store.has_section("X"));
  EXPECT_FALSE(store.has_section("A"));
  EXPECT_FALSE(store.has_section("a "));

  EXPECT_TRUE(store.remove_section("a"));
  EXPECT_FALSE(store.remove_section("a"));
  EXPECT_FALSE(store.remove_section("nobody"));
  store.add_section("a");
  EXPECT_EQ(store.sections(), (Names{"b", "x", "X", " a", "a]b", "a"}));
}

TEST(ProfileStoreTest, RefusesNamesItCannotHoldAndStaysUnchanged) {
  ProfileStore store;
  store.add_section("Home");
  store.set("Home", "local_port", "4000");
  for (const char* name : {"Home", "DEFAULT", ""}) {
    EXPECT_THROW(store.add_section(name), ProfileStoreError) << '"' << name << '"';
  }
  EXPECT_EQ(store.sections(), Names{"Home"});
  EXPECT_EQ(store.get("Home", "local_port", "?"), "4000");
  EXPECT_FALSE(store.has_section("DEFAULT"));
  store.add_section("default");  // only the exact name is reserved
  EXPECT_TRUE(store.has_section("default"));
}

TEST(ProfileStoreTest, KeysAreLowerCaseAndKeepTheirPlace) {
  ProfileStore store;
  store.add_section("Home");
  store.set("Home", "Local_Port", "4000");
  store.set("Home", "REMOTE_HOST", "a");
  store.set("Home", "ka_sec", "30");
  store.set("Home", "remote_host", "  b c  ");  // replaced in place, kept as given
  store.set("Home", "Ключ", "x");
  EXPECT_EQ(store.items("Home"), (KeyValues{{"local_port", "4000"},
                                            {"remote_host", "  b c  "},
                                            {"ka_sec", "30"},
                                            {"ключ", "x"}}));
  EXPECT_EQ(store.get("Home", "LOCAL_PORT", "?"), "4000");
  EXPECT_EQ(store["Home"]["КЛЮЧ"], "x");
}

TEST(ProfileStoreTest, MissingProfilesAndKeysFailOrGiveTheFallback) {
  ProfileStore store;
  store.add_section("Home");
  EXPECT_THROW(store.set("Away", "local_port", "1"), ProfileStoreError);
  EXPECT_THROW(store.items("Away"), ProfileStoreError);
  EXPECT_THROW(store["Away"], ProfileStoreError);
  EXPECT_THROW(store["DEFAULT"], ProfileStoreError);
  EXPECT_EQ(store.get("Away", "local_port", "?"), "?");
  EXPECT_EQ(store.get("Home", "local_port", "?"), "?");
  EXPECT_EQ(store.get("Home", "local_port", " odd %fallback "), " odd %fallback ");
  EXPECT_EQ(store.sections(), Names{"Home"});
}

TEST(ProfileStoreTest, DefaultsBackEveryProfilesReads) {
  ProfileStore store;
  store.read_text("[DEFAULT]\nka_sec = 60\np_port = 1080\n[A]\nlocal_port = 1\n[B]\nP_PORT = 9\nextra = e\n",
                  "multi_config.ini");
  EXPECT_EQ(store.sections(), (Names{"A", "B"}));
  EXPECT_FALSE(store.has_section("DEFAULT"));
  EXPECT_EQ(store.get("A", "ka_sec", "30"), "60");
  EXPECT_EQ(store["A"].get("ka_sec", "30"), "60");
  EXPECT_EQ(store["B"]["p_port"], "9");
  // Defaults' keys first, a profile's own value in the default's place.
  EXPECT_EQ(store.items("A"), (KeyValues{{"ka_sec", "60"}, {"p_port", "1080"}, {"local_port", "1"}}));
  EXPECT_EQ(store.items("B"), (KeyValues{{"ka_sec", "60"}, {"p_port", "9"}, {"extra", "e"}}));
  // A profile that is gone does not read the defaults either.
  store.remove_section("A");
  EXPECT_EQ(store.get("A", "ka_sec", "30"), "30");
}

TEST(ProfileStoreTest, AccessReadsTheStoreAtThatMomentByName) {
  ProfileStore store;
  store.add_section("Home");
  store.set("Home", "local_port", "4000");
  const ProfileAccess conf = store["Home"];
  const ProfileAccess copy = conf;
  EXPECT_EQ(conf.name(), "Home");
  EXPECT_EQ(conf["local_port"], "4000");

  store.set("Home", "local_port", "4001");
  EXPECT_EQ(copy["local_port"], "4001");
  EXPECT_EQ(conf.get("p_host"), std::nullopt);
  EXPECT_THROW(conf["p_host"], ProfileStoreError);
  EXPECT_EQ(conf.get("ka_sec", "30"), "30");

  // Renamed away: reads fail or give their fallback; added again: found again.
  store.remove_section("Home");
  store.add_section("Away");
  EXPECT_THROW(conf["local_port"], ProfileStoreError);
  EXPECT_EQ(conf.get("local_port"), std::nullopt);
  EXPECT_EQ(conf.get("local_port", "?"), "?");
  store.add_section("Home");
  store.set("Home", "local_port", "5000");
  EXPECT_EQ(conf["local_port"], "5000");
}

TEST(ProfileStoreTest, AccessOutlivesTheStore) {
  std::optional<ProfileAccess> conf;
  {
    ProfileStore store;
    store.add_section("Home");
    store.set("Home", "local_port", "4000");
    conf = store["Home"];
  }
  EXPECT_EQ((*conf)["local_port"], "4000");
}

// ---- "%" substitution --------------------------------------------------------

struct SubstitutionCase {
  const char* label;
  const char* value;  // of key "v" in profile P
  std::optional<std::string> expected;  // nullopt: the read fails
};

void PrintTo(const SubstitutionCase& c, std::ostream* os) { *os << c.label; }

class SubstitutionTest : public ::testing::TestWithParam<SubstitutionCase> {};

// Profile P with key "v" set to the case's value, next to a chain of references
// c1 -> c2 -> ... -> c12 and a few plain keys, in the profile and the defaults.
std::string substitution_file(const char* value) {
  std::string text = "[DEFAULT]\nhost = example.org\npct = 50%%\n[P]\nport = 23\nself = %(self)s\n";
  text += "loop_a = %(loop_b)s\nloop_b = %(loop_a)s\n";
  for (int i = 1; i < 12; ++i) text += "c" + std::to_string(i) + " = %(c" + std::to_string(i + 1) + ")s\n";
  text += "c12 = end\n";
  // f1 fans out sixteen ways at each of nine levels.
  for (int i = 1; i < 10; ++i) {
    text += "f" + std::to_string(i) + " = ";
    for (int j = 0; j < 16; ++j) text += "%(f" + std::to_string(i + 1) + ")s";
    text += "\n";
  }
  text += "f10 = leaf\n";
  text += std::string("v = ") + value + "\n";
  return text;
}

TEST_P(SubstitutionTest, EveryReadSubstitutes) {
  const SubstitutionCase& c = GetParam();
  ProfileStore store;
  store.read_text(substitution_file(c.value), "multi_config.ini");
  const ProfileAccess conf = store["P"];
  if (c.expected) {
    EXPECT_EQ(conf["v"], *c.expected);
    EXPECT_EQ(conf.get("v", "fallback"), *c.expected);
    EXPECT_EQ(store.get("P", "v", "fallback"), *c.expected);
  } else {
    EXPECT_THROW(conf["v"], ProfileStoreError);
    EXPECT_THROW(conf.get("v"), ProfileStoreError);
    EXPECT_THROW(conf.get("v", "fallback"), ProfileStoreError);  // also with a fallback
    EXPECT_THROW(store.get("P", "v", "fallback"), ProfileStoreError);
    EXPECT_THROW(store.items("P"), ProfileStoreError);
  }
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubstitutionTest,
    ::testing::Values(
        SubstitutionCase{"no percent", "plain text", "plain text"},
        SubstitutionCase{"double percent", "100%%", "100%"},
        SubstitutionCase{"four percent", "%%%%", "%%"},
        SubstitutionCase{"reference in the profile", "%(port)s!", "23!"},
        SubstitutionCase{"reference to the defaults", "http://%(host)s:%(port)s/", "http://example.org:23/"},
        SubstitutionCase{"reference in upper case", "%(HOST)s", "example.org"},
        SubstitutionCase{"referenced value substituted in turn", "%(pct)s", "50%"},
        SubstitutionCase{"ten levels deep", "%(c3)s", "end"},
        SubstitutionCase{"eleven levels deep", "%(c2)s", std::nullopt},
        SubstitutionCase{"refers to itself", "%(self)s", std::nullopt},
        SubstitutionCase{"loop", "%(loop_a)s", std::nullopt},
        SubstitutionCase{"missing key", "%(nothing)s", std::nullopt},
        SubstitutionCase{"small fan-out", "%(f9)s", repeat("leaf", 16)},
        SubstitutionCase{"fan-out too large to expand", "%(f1)s", std::nullopt},
        SubstitutionCase{"stray percent", "50%", std::nullopt},
        SubstitutionCase{"percent before a letter", "%d", std::nullopt},
        SubstitutionCase{"unclosed reference", "%(port", std::nullopt},
        SubstitutionCase{"reference without s", "%(port)", std::nullopt},
        SubstitutionCase{"empty reference", "%()s", std::nullopt}));

// A value given to set() is a literal text: reads give it back exactly, the
// file holds each "%" doubled, and a reload of that file reads it alike.
TEST(ProfileStoreTest, SetValuesComeBackExactlyThroughReadsAndTheFile) {
  const struct {
    const char* typed;
    const char* in_file;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"50%off", "50%%off"},
      {"%", "%%"},
      {"%%", "%%%%"},
      {"100%%", "100%%%%"},
      {"%(p_user)s", "%%(p_user)s"},
      {"%(missing)s", "%%(missing)s"},
      {"a%b%%c%(p_user)s", "a%%b%%%%c%%(p_user)s"},
      {"%d %s %(", "%%d %%s %%("},
      {"%%(x)%", "%%%%(x)%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ProfileStore store;
    store.add_section("P");
    store.set("P", "p_user", "bob");
    ASSERT_NO_THROW(store.set("P", "V", c.typed));
    EXPECT_EQ(store["P"]["v"], c.typed);
    EXPECT_EQ(store.get("P", "v", "fallback"), c.typed);
    EXPECT_EQ(store.items("P"), (KeyValues{{"p_user", "bob"}, {"v", c.typed}}));
    const std::string file = "[P]\np_user = bob\nv = " + std::string(c.in_file) + "\n\n";
    EXPECT_EQ(dump(store), file);

    ProfileStore reloaded;
    reloaded.read_text(file, "multi_config.ini");
    EXPECT_EQ(reloaded["P"]["v"], c.typed);
    // Setting again what a read gave (an edit that changes nothing) stores the same.
    reloaded.set("P", "v", reloaded["P"]["v"]);
    EXPECT_EQ(dump(reloaded), file);
  }
}

// A hand-edited file keeps its meaning next to typed values: "%%" still reads
// as "%", a reference follows the key it names, also once that key is set, and
// the next save writes the file's own text back.
TEST(ProfileStoreTest, FileReferencesKeepWorkingNextToSetValues) {
  ProfileStore store;
  store.read_text("[DEFAULT]\nsite = 50%% off\n[P]\np_user = bob\nnote = %(p_user)s at %(site)s\n",
                  "multi_config.ini");
  EXPECT_EQ(store["P"]["note"], "bob at 50% off");
  store.set("P", "p_user", "%(site)s");
  EXPECT_EQ(store["P"]["p_user"], "%(site)s");
  EXPECT_EQ(store["P"]["note"], "%(site)s at 50% off");
  EXPECT_EQ(dump(store),
            "[DEFAULT]\nsite = 50%% off\n\n[P]\np_user = %%(site)s\nnote = %(p_user)s at %(site)s\n\n");
}

}  // namespace
