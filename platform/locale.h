// The user's locale, standing in for the macOS preferred-languages list: the POSIX locale of the process as
// setlocale would read it (LC_ALL, then LC_MESSAGES, then LANG).
//
// Thread rules: any thread. The service is replaced (tests) before other threads use it; not owned.
#pragma once

#include <string>
#include <vector>

namespace platform {

class LocaleService {
 public:
  virtual ~LocaleService() = default;
  // Language tags in order of preference ("en-GB", then "en"); empty for the C or POSIX locale.
  virtual std::vector<std::string> PreferredLanguages() = 0;
  // The current locale's identifier without codeset or modifier ("ar_MA"); empty for C or POSIX.
  virtual std::string CurrentLocaleIdentifier() = 0;
};

std::vector<std::string> PreferredLanguages();
std::string CurrentLocaleIdentifier();

// Turns a POSIX locale name ("pt_BR.UTF-8@euro") into its identifier ("pt_BR") and its language tags
// (["pt-BR", "pt"]); C and POSIX give nothing.
std::string LocaleIdentifierFromPosix(const std::string& posixName);
std::vector<std::string> LanguageTagsFromPosix(const std::string& posixName);

// nullptr restores the POSIX locale.
void SetLocaleServiceForTesting(LocaleService* service);

}  // namespace platform
