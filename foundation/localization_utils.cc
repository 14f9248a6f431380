/*
 * Maps the user's language tags to product locale codes. GetOSLocale walks the preferred languages
 * in order, treats Arabic and Hebrew by rules of its own, and passes other tags to
 * Convert1766ToMorvaLanguage. That function tries ever shorter and then lower-case forms of a tag
 * against one static table. A failed lookup leaves the caller's locale as it was, which lets the
 * search go on to the next language.
 */
#include "foundation/localization_utils.h"

#include <strings.h>

#include <cctype>
#include <utility>
#include <vector>

#include "foundation/string_utils.h"
#include "platform/locale.h"

namespace {

constexpr char kDefaultLocale[] = "en_US";
constexpr size_t kLocaleCodeLimit = 32;
constexpr char kArabic[] = "ar";
constexpr char kHebrew[] = "he";
constexpr char kArabicMaghrebLocale[] = "fr_MA";
constexpr char kArabicOtherLocale[] = "en_AE";
constexpr char kHebrewLocale[] = "en_IL";
// Current locales of Arabic users who get the Maghreb locale, compared in this order.
constexpr const char* kMaghrebLocales[] = {"ar_DZ", "ar_TN", "ar_MA"};

bool EqualsIgnoringCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool LookUp(const std::string& key, std::string& locale) {
  const std::map<std::string, std::string>& table = GetMorvaLanguageConversionTable();
  auto it = table.find(key);
  if (it == table.end()) return false;
  locale = it->second;
  return true;
}

}  // namespace

const std::map<std::string, std::string>& GetMorvaLanguageConversionTable() {
  static const std::map<std::string, std::string> table = [] {
    static const std::pair<const char*, std::vector<const char*>> kEntries[] = {
        {"cs_CZ", {"cs", "cs-cz", "cs_CZ", "cs_cz"}},
        {"da_DK", {"da", "da-dk", "da_DK", "da_dk"}},
        {"de_DE", {"de", "de-de", "de_DE", "de_de"}},
        {"el_GR", {"el", "el-gr", "el_GR", "el_gr"}},
        {"en_US", {"en", "en-us", "en_US", "en_us"}},
        {"en_GB", {"en-gb", "en_GB", "en_gb"}},
        {"es_ES", {"es", "es-es", "es_ES", "es_es"}},
        {"es_LA", {"es-la", "es_LA", "es_la"}},
        {"es_NA", {"es-na", "es_NA", "es_na"}},
        {"es_MX", {"es-mx", "es_MX", "es_mx"}},
        {"fi_FI", {"fi", "fi-fi", "fi_FI", "fi_fi"}},
        {"fr_FR", {"fr", "fr-fr", "fr_FR", "fr_fr"}},
        {"fr_CA", {"fr-ca", "fr_CA", "fr_ca"}},
        {"hu_HU", {"hu", "hu-hu", "hu_HU", "hu_hu"}},
        {"it_IT", {"it", "it-it", "it_IT", "it_it"}},
        {"ja_JP", {"ja", "ja-jp", "ja_JP", "ja_jp"}},
        {"ko_KR", {"ko", "ko-kr", "ko_KR", "ko_kr"}},
        {"nb_NO", {"nb", "nb-no", "nb_NO", "nb_no"}},
        {"nl_NL", {"nl", "nl-nl", "nl_NL", "nl_nl"}},
        {"pl_PL", {"pl", "pl-pl", "pl_PL", "pl_pl"}},
        {"pt_BR", {"pt", "pt-br", "pt_BR", "pt_br"}},
        {"ro_RO", {"ro", "ro-ro", "ro_RO", "ro_ro"}},
        {"ru_RU", {"ru", "ru-ru", "ru_RU", "ru_ru"}},
        {"sv_SE", {"sv", "sv-se", "sv_SE", "sv_se"}},
        {"tr_TR", {"tr", "tr-tr", "tr_TR", "tr_tr"}},
        {"uk_UA", {"uk", "uk-ua", "uk_UA", "uk_ua"}},
        {"zh_CN", {"zh", "zh-cn", "zh_CN", "zh_cn", "zh-Hans"}},
        {"zh_TW", {"zh-hk", "zh_HK", "zh-Hant", "zh-tw", "zh_TW", "zh_tw"}},
    };
    std::map<std::string, std::string> built;
    // Each entry lists the spellings that lead to its code, and the map is keyed by spelling, so
    // one lookup answers a tag.
    for (const auto& [code, keys] : kEntries) {
      for (const char* key : keys) built.emplace(key, code);  // the first insertion of a key stays
    }
    return built;
  }();
  return table;
}

bool Convert1766ToMorvaLanguage(const std::string& tag, std::string& locale) {
  std::string key = tag;
  if (LookUp(key, locale)) return true;
  // Longer tags are cut to language and script: "zh-Hant-HK" becomes "zh-Hant", which gives zh_TW.
  // A tag of exactly 7 characters was already tried whole.
  if (key.size() >= 8) {
    key = key.substr(0, 7);
    if (LookUp(key, locale)) return true;
  }
  // This cuts to language and region with two letters each, so a tag such as "fr_CA.UTF-8" is
  // found as "fr_CA".
  if (key.size() >= 6) {
    key = key.substr(0, 5);
    if (LookUp(key, locale)) return true;
  }
  // The table has few mixed-case spellings: "en-GB" isn't a key, but its lower-case form "en-gb"
  // is and gives en_GB.
  key = StringUtils::ToLower(key);
  if (LookUp(key, locale)) return true;
  for (char separator : {'-', '_'}) {
    size_t at = key.find(separator);
    // The last resort is the language alone: "es-419" was cut to "es-41" and now becomes "es",
    // which gives es_ES. The first separator found decides, whether or not the lookup succeeds.
    if (at != std::string::npos) return LookUp(key.substr(0, at), locale);
  }
  return false;
}

namespace QUILUtils {

bool LocalizationUtils::IsLocaleCode(const std::string& value) {
  // The emptiness test has to precede value[0], and the cast matters because isalpha is undefined
  // for negative char values.
  if (value.empty() || value.size() > kLocaleCodeLimit || std::isalpha(static_cast<unsigned char>(value[0])) == 0) {
    return false;
  }
  for (char c : value) {
    // A dash is refused, so "en_US" passes and the tag form "en-US" doesn't.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

bool LocalizationUtils::GetOSLocale(std::string& locale) {
  for (const std::string& language : platform::PreferredLanguages()) {
    if (EqualsIgnoringCase(language, kArabic)) {
      // The region comes from the current locale, not from the language: "ar_DZ" yields fr_MA, and
      // anything outside the Maghreb list keeps en_AE.
      const std::string current = platform::CurrentLocaleIdentifier();
      locale = kArabicOtherLocale;
      for (const char* maghreb : kMaghrebLocales) {
        if (EqualsIgnoringCase(current, maghreb)) {
          locale = kArabicMaghrebLocale;
          break;
        }
      }
      break;
    }
    if (EqualsIgnoringCase(language, kHebrew)) {
      locale = kHebrewLocale;
      break;
    }
    if (Convert1766ToMorvaLanguage(language, locale)) break;
  }
  // A non-empty value passed in by the caller survives when no language converts, so callers that
  // want the default must pass an empty string.
  if (locale.empty()) locale = kDefaultLocale;
  return true;
}

}  // namespace QUILUtils
