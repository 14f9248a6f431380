// The product locale code ("en_US", "fr_CA", "zh_TW") derived from the user's preferred languages, through a
// fixed conversion table of language tags.
//
// Thread rules: any thread. The table is built once, under thread-safe static initialisation, and never changes.
#pragma once

#include <map>
#include <string>

namespace QUILUtils {

class LocalizationUtils {
 public:
  // Sets `locale` to a product locale code; "en_US" when nothing converts and `locale` was empty. Always true.
  static bool GetOSLocale(std::string& locale);
  // True for a text that may be a locale code: it names a dictionary file in every process, the elevated copy's
  // included, so only a letter first and then letters, digits and underscores ("en_US", "es_419", "zh_Hant_TW"),
  // at most 32 of them.
  static bool IsLocaleCode(const std::string& value);
};

}  // namespace QUILUtils

// Converts one language tag ("en-GB", "zh-Hant-HK"); false (locale untouched) when no conversion is found.
bool Convert1766ToMorvaLanguage(const std::string& tag, std::string& locale);
// The conversion table: tag to product locale code.
const std::map<std::string, std::string>& GetMorvaLanguageConversionTable();
