/*
 * Checks how language tags become locale codes at three levels: the conversion table itself, the
 * conversion of one tag, and the pick of a locale from an ordered list of preferred languages. The
 * last two run through case tables. For the pick, a fake locale source is loaded with the
 * languages and the current locale before each call, so the result does not depend on the machine.
 */
#include "foundation/localization_utils.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/fakes/locale_fake.h"

namespace {

TEST(LocaleUtilsTest, TableHoldsEveryKey) {
  const auto& table = GetMorvaLanguageConversionTable();
  EXPECT_EQ(table.size(), 110u);
  std::set<std::string> codes;
  for (const auto& [key, code] : table) codes.insert(code);
  EXPECT_EQ(codes.size(), 28u);
  for (const std::string& code : codes) EXPECT_EQ(table.at(code), code);  // every code maps to itself
  // Two calls must give the same object, so a caller may keep the reference.
  EXPECT_EQ(&table, &GetMorvaLanguageConversionTable());
}

TEST(LocaleUtilsTest, ConvertTags) {
  struct Case {
    const char* tag;
    const char* locale;  // nullptr: no conversion
  } cases[] = {
      {"en-GB", "en_GB"},      {"en-AU", "en_US"},  {"zh-Hans-CN", "zh_CN"}, {"zh-Hant-HK", "zh_TW"},
      {"zh-HK", "zh_TW"},      {"zh-SG", "zh_CN"},  {"es-419", "es_ES"},     {"pt-PT", "pt_BR"},
      {"fr_CA", "fr_CA"},      {"FR-ca", "fr_CA"},  {"nb_NO.x", "nb_NO"},    {"ar-SA", nullptr},
      {"no", nullptr},         {"he-IL", nullptr},  {"", nullptr},           {"xx_YY", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // The marker value shows that a failed conversion leaves the output string alone.
    std::string locale = "untouched";
    EXPECT_EQ(Convert1766ToMorvaLanguage(c.tag, locale), c.locale != nullptr) << c.tag;
    EXPECT_EQ(locale, c.locale ? c.locale : "untouched") << c.tag;
  }
}

TEST(LocaleUtilsTest, OSLocaleFromPreferredLanguages) {
  struct Case {
    std::vector<std::string> languages;
    // Decides the result for a bare "ar": with "ar_MA" it gives fr_MA, with "ar_EG" en_AE. "ar-SA"
    // converts to nothing, so the next language, "de", wins.
    std::string current;
    std::string locale;
  } cases[] = {
      {{"en-GB", "fr"}, "", "en_GB"},
      {{"en-AU"}, "", "en_US"},
      {{"ar-SA", "de"}, "", "de_DE"},
      {{"ar"}, "ar_MA", "fr_MA"},
      {{"AR"}, "ar_dz", "fr_MA"},
      {{"ar"}, "ar_EG", "en_AE"},
      {{"he"}, "", "en_IL"},
      {{"he-IL", "it"}, "", "it_IT"},
      {{"no", "sv"}, "", "sv_SE"},
      {{}, "", "en_US"},
      {{"xx", "yy"}, "", "en_US"},
  };
  platform::FakeLocale fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.languages));
    fake.Set(c.languages, c.current);
    // Starts empty for each case, because a value left from the case before would be kept when no
    // language converts.
    std::string locale;
    EXPECT_TRUE(QUILUtils::LocalizationUtils::GetOSLocale(locale));
    EXPECT_EQ(locale, c.locale) << (c.languages.empty() ? "" : c.languages[0]);
  }
  fake.Set({"xx"}, "");
  std::string locale = "ja_JP";  // a value given on entry stays when nothing converts
  EXPECT_TRUE(QUILUtils::LocalizationUtils::GetOSLocale(locale));
  EXPECT_EQ(locale, "ja_JP");
}

}  // namespace
