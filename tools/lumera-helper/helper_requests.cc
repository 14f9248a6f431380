/*
 * Decides, without opening the bundle, whether a request is one of the allowed starts, and takes
 * it apart. AllowedStartFor splits the path and checks its bundle shape, refuses folders, and then
 * lets the arguments choose between the re-bless and the elevated copy. The checks accept a known
 * form and refuse the rest, and the first one that fails supplies the reason.
 */
#include "tools/lumera-helper/helper_requests.h"

#include <cctype>

#include "foundation/localization_utils.h"
#include "foundation/string_utils.h"
#include "workflow/helper_tool_communicator.h"
#include "workflow/message_gateway_mac.h"

namespace lumera_helper {
namespace {

constexpr char kBundleSuffix[] = ".app";
constexpr char kExecutableFolder[] = "Contents/MacOS";
// A GUID as the installer makes one: 36 characters, no braces.
constexpr size_t kGuidLength = 36;
constexpr size_t kTestFlagsLimit = 128;

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The components of an absolute path written plainly: no empty, "." or ".." component, no trailing "/".
std::optional<std::vector<std::string>> PlainComponents(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 1;
  // "/a/b" gives "a" from 1 to 2 and "b" from 3 to 4; start is then 5, past the size of 4, and the
  // loop ends. In "/a//b" the second part is empty, so the path is refused, not tidied up.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// Test flags: words of letters and digits, separated by commas.
bool IsTestFlagList(const std::string& value) {
  if (value.empty() || value.size() > kTestFlagsLimit || value.front() == ',' || value.back() == ',') return false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Reading value[i + 1] stays within the text because a trailing comma was refused above.
    // "a,b1" passes; "a,,b" and "a b" do not.
    if (c == ',' ? value[i + 1] == ',' : std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool IsPipeName(const std::string& value) { return value.size() == kGuidLength && StringUtils::IsGUIDString(value); }

// The elevated copy's own arguments: the pipe name, the locale, and the test flags when given.
bool ElevatedCopyArguments(const std::vector<std::string>& arguments, std::string& reason) {
  // The size test also guards the indexing below. The checks go by position, so the right
  // arguments in another order are refused.
  if (arguments.size() < 2 || arguments.size() > 3) {
    reason = "the elevated copy takes a pipe name, a locale and the test flags, nothing else";
    return false;
  }
  const std::string pipe = std::string(kPipeNameArgument);
  const std::string locale = std::string(kLocaleArgument);
  const std::string test = std::string(kTestArgument);
  if (!StartsWith(arguments[0], pipe) || !IsPipeName(arguments[0].substr(pipe.size()))) {
    reason = "the first argument is not " + pipe + "<GUID>";
    return false;
  }
  if (!StartsWith(arguments[1], locale) ||
      !QUILUtils::LocalizationUtils::IsLocaleCode(arguments[1].substr(locale.size()))) {
    reason = "the second argument is not " + locale + "<locale code>";
    return false;
  }
  if (arguments.size() == 3 && (!StartsWith(arguments[2], test) || !IsTestFlagList(arguments[2].substr(test.size())))) {
    reason = "the third argument is not " + test + "<flags>";
    return false;
  }
  return true;
}

}  // namespace

std::optional<AllowedStart> AllowedStartFor(const std::string& processPath, const std::vector<std::string>& arguments,
                                            const PathPairs& files, const PathPairs& folders, bool wait,
                                            std::string& reason) {
  // <folder>/<name>.app/Contents/MacOS/<executable>, the folder not "/" itself.
  const std::optional<std::vector<std::string>> parts = PlainComponents(processPath);
  // A path that is not plain gives n = 0, and the n < 5 test then keeps `parts` from being
  // dereferenced. /Volumes/Setup.app/Contents/MacOS/Setup has exactly 5 components: index n - 4 =
  // 1 is the bundle, and what comes before it is the folder. A bundle called just ".app" is
  // refused as nameless.
  const size_t n = parts ? parts->size() : 0;
  if (n < 5 || (*parts)[n - 3] + "/" + (*parts)[n - 2] != kExecutableFolder || !EndsWith((*parts)[n - 4], kBundleSuffix) ||
      (*parts)[n - 4].size() == sizeof kBundleSuffix - 1) {
    reason = "the program is not the executable of an application bundle";
    return std::nullopt;
  }
  AllowedStart start;
  start.bundleFolder = Joined(*parts, n - 4);
  start.bundleName = (*parts)[n - 4];
  start.executable = (*parts)[n - 1];
  start.arguments = arguments;
  start.wait = wait;
  if (!folders.empty()) {
    reason = "no folder is brought along";
    return std::nullopt;
  }

  // Tested before ElevatedCopyArguments, which would refuse a single argument.
  if (arguments.size() == 1 && arguments[0] == kBlessHelperArgument) {
    if (!files.empty()) {
      reason = "the re-bless brings no file along";
      return std::nullopt;
    }
    start.kind = StartKind::kReBless;
    return start;
  }
  if (!ElevatedCopyArguments(arguments, reason)) return std::nullopt;
  start.kind = StartKind::kElevatedCopy;
  // Built from the checked path and compared with the request, so a library in another folder does
  // not match. Bringing no file is allowed too, and `library` then stays unset.
  const std::string library = start.bundleFolder + "/" + kEsdResourcesFolder + "/" + kHarnLibraryName;
  if (files.size() > 1 || (files.size() == 1 && (files[0].first != library || files[0].second != kEsdResourcesFolder))) {
    reason = "the one file the elevated copy brings along is " + library + " to \"" + kEsdResourcesFolder + "\"";
    return std::nullopt;
  }
  if (!files.empty()) start.library = library;
  return start;
}

}  // namespace lumera_helper
