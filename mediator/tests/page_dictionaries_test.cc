// The page dictionaries as the bundle carries them: UTF-8 JSON objects {"Key": {"message": "text"}}, one key set
// for every language, a text for every key that native code, the workflow or the page itself can ask for, the
// same placeholders in every language, and web addresses where the page opens links.
#include <glib.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mediator/tests/page_harness.h"

namespace {

// Checks the translated texts of the installer page straight from the bundle's files, without
// opening a web view. Each test loads dictionaries through Load, which parses one file into a
// sorted key-to-text map and records a test failure for whatever it cannot accept. The tests then
// look up keys in that map: against the reference language, against a hand-kept list, against the
// keys found in the page's sources, and for the link texts. The tests share no loaded state, so
// each can run alone and in any order. A language added to this list is picked up by all of them.
const std::vector<std::string> kLocales = {"en_US", "fr_FR"};
// Keep this language in kLocales as well: the check for empty texts runs only over that list, so
// the reference's own texts are covered by its being compared with itself.
constexpr char kReferenceLocale[] = "en_US";

// Keys are matched exactly, capitals included. A text that Load rejected has no entry here, so a
// later lookup reports its key as missing too.
struct Dictionary {
  std::string locale;
  std::map<std::string, std::string> texts;
};

// The dictionary of `locale`; a failure names what is wrong with the file.
Dictionary Load(const std::string& locale) {
  // Checks here are non-fatal and the function returns whatever it could read, so callers must
  // cope with an empty or partial map. An absent file gives empty text, which fails the first
  // check and then the parse as well.
  Dictionary dictionary{locale, {}};
  const std::string text = pagetest::DictionaryText(locale);
  EXPECT_FALSE(text.empty()) << locale << ": no dictionary in the bundle";
  // The length is passed explicitly, so the whole file is examined, and a NUL byte inside it
  // counts as invalid instead of ending the check early.
  EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << locale << ": not UTF-8";
  // A search that may start only at position 0 is a prefix test: it yields 0 when the mark is
  // there and npos otherwise. It is made on the raw text because a JSON reader may skip the mark
  // silently.
  EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u) << locale << ": starts with a byte-order mark";

  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, text after the root value and repeated keys. Without it a key
  // entered twice would pass, with the later text hiding the earlier one.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    ADD_FAILURE() << locale << ": not valid JSON: " << errors;
    return dictionary;
  }
  if (!root.isObject()) {
    ADD_FAILURE() << locale << ": not a JSON object";
    return dictionary;
  }
  for (const std::string& key : root.getMemberNames()) {
    const Json::Value& entry = root[key];
    // The object test must come first, since looking up a member by name is an error on a string
    // or a number. A missing "message" reads as null and so fails the string test.
    if (!entry.isObject() || !entry["message"].isString()) {
      ADD_FAILURE() << locale << ": \"" << key << "\" has no text under \"message\"";
      continue;
    }
    dictionary.texts[key] = entry["message"].asString();
  }
  return dictionary;
}

// Collects the distinct numbered placeholders, so order and repetition do not matter to a
// comparison: "{0} of {1}, {0}" gives the set {0}, {1}, and a translation may reorder them. Braces
// around anything but digits, such as "{name}", are ignored.
std::set<std::string> Placeholders(const std::string& text) {
  static const std::regex placeholder(R"(\{[0-9]+\})");
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) found.insert(it->str());
  return found;
}

// Compares in both directions, because one pass over the reference finds missing keys but not
// surplus ones. An empty reference stops the test at once, as the first pass would then have
// nothing to check.
TEST(PageDictionariesTest, EveryLanguageHasTheSameKeysAndPlaceholders) {
  const Dictionary reference = Load(kReferenceLocale);
  ASSERT_FALSE(reference.texts.empty());
  for (const std::string& locale : kLocales) {
    SCOPED_TRACE(locale);
    const Dictionary dictionary = Load(locale);
    for (const auto& [key, text] : reference.texts) {
      const auto other = dictionary.texts.find(key);
      if (other == dictionary.texts.end()) {
        ADD_FAILURE() << "\"" << key << "\" is missing";
        // Moves on to the next key, since the iterator points at no entry and must not be
        // dereferenced below.
        continue;
      }
      EXPECT_FALSE(other->second.empty()) << "\"" << key << "\" is empty";
      EXPECT_EQ(Placeholders(other->second), Placeholders(text)) << "\"" << key << "\"";
    }
    for (const auto& [key, text] : dictionary.texts) {
      EXPECT_TRUE(reference.texts.count(key)) << "\"" << key << "\" is not in " << kReferenceLocale;
    }
  }
}

// The list is kept by hand, so a key newly used by native code has to be added here to be covered.
// Spelling must match the dictionary exactly, odd capitals included. A key may stand in several
// groups; the group name only tells in a failure who asks for it. Just presence is tested here, as
// empty texts are caught by the comparison of languages.
TEST(PageDictionariesTest, EveryKeyThatCanBeAskedForHasAText) {
  const struct {
    const char* from;
    std::vector<std::string> keys;
  } groups[] = {
      {"install error codes",
       {"InitErrorIncompatibleOSInESD",
        "InitErrorIncompatibleOSGeneric",
        "InitErrorCaseSensitiveVolume",
        "MLMInstallErrorDiskSpace",
        "MLMInstallAdminError",
        "MLMInstallInvalidArchitectureMac",
        "MLMInstallFileAccessErrorInstall",
        "MLMInstallFileCopyErrorInstall",
        "MLMInstallFileCreateErrorInstall",
        "InitErrorNetworkPath",
        "InitErrorAnotherInstallerRunning",
        "MLMInstallWaitOrCloseOtherInstances",
        "MLMInstallWaitOrCloseOtherInstancesNotifier",
        "MLMInstallWaitOrCloseOtherInstancesMLMC",
        "MLMInstallAnotherMSIRunning",
        "MLMInstallMorvaDetecPluginLoaded",
        "MLMInstallErrorDownloadError",
        "MLMDownloadExtractionError",
        "MLMInstallFileAccessError",
        "MLMInstallSegmentValidationFailed",
        "MLMInstallNetworkUnavailable",
        "MLMInstallDownloadServerErr",
        "MLMInstallDownloadDiskSpaceErr",
        "MLMInstallDownloadPermisionErr",
        "MLMInstallDownloadResumableErr",
        "InitErrorGeneric"}},
      {"product checks",
       {"InitErrorIncompatibleOS", "InitErrorIncompatibleInstallOlderVersion",
        "InitErrorIncompatibleInstallOlderVersionTitle", "ProductAlreadyInstalledBody", "ProductAlreadyInstalledHeader",
        "CompatibilityErrorTitle", "CompatibilityFailing_os", "CompatibilityFailing_ram", "CompatibilityFailing_gpu"}},
      {"install location",
       {"InstallLocationTitleGenericErr", "InstallLocationRootPathErr", "InstallLocationMaxPathErr",
        "InstallLocationFlashPathErr", "InstallLocationNetworkPathErr", "InstallLocationCaseSensitivePathErr",
        "InstallLocationTitleLockedPathErr", "InstallLocationLockedPathErr", "InstallLocationGenericErr"}},
      {"product installation",
       {"ProductInstallationInvalidFile",           "ProductInstallationInitializeFailed",
        "ProductInstallationmsiRunningErr",         "ProductInstallationgenericHTTPError",
        "ProductInstallationTitlegenericHTTPError", "ProductInstallationgenericExtractionErr",
        "ProductInstallationnetworkUnavailable",    "ProductInstallationnetworkUnavailableRetry",
        "ProductInstallationdiskSpaceErr",          "ProductInstallationTitlediskSpaceErr",
        "ProductInstallationwriteErrorNew",         "ProductInstallationconflictingProcessErr",
        "ProductInstallationTitleConflict",         "ProductInstallationNoMemoryError",
        "ProductInstallationFileAlreadyExist",      "InstallationFailedTitle",
        "ProductInstallationFileMoveError",         "ProductInstallationFileCopyError",
        "ProductInstallationFolderDelError",        "ProductInstallationFileDelError",
        "ProductInstallationSymlinkCreateError",    "ProductInstallationRegistryError",
        "ProductInstallationTitleRegistryError",    "ProductInstallationHigherVersionAlreadyInstalled",
        "ProductInstallationpathUnavailableFatal",  "ProductInstallationmaxPathErr",
        "ProductInstallationsystemReqErr",          "ProductInstallationbetaVersionErr",
        "ProductInstallationSyncFailureError",      "ProductInstallationDLLPatchRequiredErr",
        "ProductInstallationdiskSpaceErr3",         "ProductInstallationaccessPermissionErrNew",
        "ProductInstallationTitleInvalidPath",      "ProductInstallationNotFullPathError"}},
      {"sign-in", {"MLMInstallNetworkUnavailable", "ErrorSocialSignIn", "ErrorInsecureUrlLoad"}},
      {"quit feedback",
       {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind", "SomethingElse", "NoMorvaID",
        "CantRememberMorvaID", "DontKnowAdmin", "NoPermissions", "NoDataCollected"}},
      {"native labels", {"WindowTitle", "Continue", "StartInstalling", "Select", "ConnectingTo", "Type3WindowTitle"}},
      {"the page's fallbacks and links",
       {"ErrorTitleDefault", "InitErrorGeneric", "PiiLearnMoreUrl", "PiiAccountPreferencesUrl"}},
  };
  for (const std::string& locale : kLocales) {
    const Dictionary dictionary = Load(locale);
    for (const auto& group : groups) {
      SCOPED_TRACE(locale + ", " + group.from);
      // A non-fatal check, so one run lists every missing key of every group and language.
      for (const std::string& key : group.keys) EXPECT_TRUE(dictionary.texts.count(key)) << "\"" << key << "\"";
    }
  }
}

// The keys the page names in its markup and its script.
TEST(PageDictionariesTest, EveryKeyThePageNamesHasAText) {
  // ReadFile returns an empty string for a file it cannot open, hence the two assertions before
  // any searching.
  const std::string markup = pagetest::ReadFile(pagetest::PagesDir() + "/main.html");
  const std::string script = pagetest::ReadFile(pagetest::PagesDir() + "/js/main.js");
  ASSERT_FALSE(markup.empty());
  ASSERT_FALSE(script.empty());
  std::set<std::string> keys;
  // The backslash before the last quote is needed by the raw string: a closing parenthesis
  // directly followed by a quote would end the literal there. To the regex it is still a plain
  // quote. The captured group is the key without its quotes.
  const std::regex markupKey(R"(data-key="([A-Za-z0-9_]+)\")");
  for (std::sregex_iterator it(markup.begin(), markup.end(), markupKey), end; it != end; ++it) keys.insert((*it)[1]);
  // Finds calls with a literal key in single quotes, as in t('EstimatingTime'). The word boundary
  // keeps out longer names ending in t, such as set('x'). A key passed in a variable or in double
  // quotes is not seen, so such keys belong in the hand-kept list.
  const std::regex scriptKey(R"(\bt\('([A-Za-z0-9_]+)')");
  for (std::sregex_iterator it(script.begin(), script.end(), scriptKey), end; it != end; ++it) keys.insert((*it)[1]);
  // One key of each source, so that a change of the page's notation does not leave nothing to check.
  ASSERT_TRUE(keys.count("PleaseWait") && keys.count("EstimatingTime")) << "the page's keys were not found";

  for (const std::string& locale : kLocales) {
    SCOPED_TRACE(locale);
    const Dictionary dictionary = Load(locale);
    for (const std::string& key : keys) EXPECT_TRUE(dictionary.texts.count(key)) << "\"" << key << "\"";
  }
}

// The texts under these keys are used as link targets, so a translation must keep them as
// addresses.
TEST(PageDictionariesTest, LinksThePageOpensAreWebAddresses) {
  for (const std::string& locale : kLocales) {
    SCOPED_TRACE(locale);
    const Dictionary dictionary = Load(locale);
    for (const char* key : {"PiiLearnMoreUrl", "PiiAccountPreferencesUrl"}) {
      const auto text = dictionary.texts.find(key);
      // Fatal, unlike most checks here, because the next line dereferences the iterator.
      ASSERT_NE(text, dictionary.texts.end()) << key;
      EXPECT_EQ(text->second.rfind("https://", 0), 0u) << key << ": " << text->second;
    }
  }
}

}  // namespace
