/*
 * Answers which languages and locale the user has from the process environment, which is read
 * again on each query. A query goes through Service, which picks the replacement if one is set and
 * the environment-backed service otherwise. The tags are built from the identifier, so both
 * answers agree on what counts as no locale.
 */
#include <atomic>
#include <cstdlib>

#include "platform/locale.h"

namespace platform {
namespace {

// The order in which setlocale reads the message locale.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

std::string PosixLocaleName() {
  for (const char* name : kLocaleVariables) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset: LC_ALL="" with LANG=de_DE gives de_DE.
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

class PosixLocale : public LocaleService {
 public:
  std::vector<std::string> PreferredLanguages() override { return LanguageTagsFromPosix(PosixLocaleName()); }
  std::string CurrentLocaleIdentifier() override { return LocaleIdentifierFromPosix(PosixLocaleName()); }
};

std::atomic<LocaleService*> g_override{nullptr};

LocaleService& Service() {
  static PosixLocale posix;
  LocaleService* service = g_override.load();
  return service ? *service : posix;
}

}  // namespace

std::string LocaleIdentifierFromPosix(const std::string& posixName) {
  // Cutting comes before the comparison, so "C.UTF-8" is recognised as C too.
  std::string id = posixName.substr(0, posixName.find_first_of(".@"));
  if (id == "C" || id == "POSIX") return std::string();
  return id;
}

std::vector<std::string> LanguageTagsFromPosix(const std::string& posixName) {
  const std::string id = LocaleIdentifierFromPosix(posixName);
  if (id.empty()) return {};
  std::string tag = id;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  std::vector<std::string> tags = {tag};
  const std::string language = tag.substr(0, tag.find('-'));
  // "pt_BR" gives pt-BR, then pt; plain "de" gives one tag, not two.
  if (!language.empty() && language != tag) tags.push_back(language);
  return tags;
}

std::vector<std::string> PreferredLanguages() { return Service().PreferredLanguages(); }
std::string CurrentLocaleIdentifier() { return Service().CurrentLocaleIdentifier(); }

void SetLocaleServiceForTesting(LocaleService* service) { g_override.store(service); }

}  // namespace platform
