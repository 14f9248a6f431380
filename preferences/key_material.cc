/*
 * Turns a three-line text file into key material, returned only when its three items pass their
 * length and format checks. The path is the test override or, when that is empty, one built from
 * the application directory. Nothing is cached here, so a changed file shows on the next call.
 */
#include "preferences/key_material.h"

#include <cctype>
#include <mutex>
#include <sstream>

#include "foundation/file_utils.h"
#include "foundation/logger.h"
#include "platform/file_bytes.h"

namespace qpm {
namespace {

constexpr char kTag[] = "QPM";
constexpr char kResourcePath[] = "Contents/Resources/preferences_key_material.txt";
constexpr size_t kDerivationTextLength = 24;
constexpr size_t kDefaultNumberDigits = 10;
constexpr size_t kIvLength = 16;

std::mutex g_fileMutex;
std::string g_testFile;  // guarded by g_fileMutex

std::string MaterialFilePath() {
  {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    if (!g_testFile.empty()) return g_testFile;
  }
  std::string path;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, path)) return "";
  QUILUtils::FileUtils::AppendPath(path, kResourcePath);
  return path;
}

// Empty text counts as not numeric, which keeps std::stoll in ReadKeyMaterial from being called on
// it.
bool AllDigits(const std::string& text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !text.empty();
}

// "0aFF" becomes the two bytes 0x0A and 0xFF. Both digits are checked first because std::stoi
// would take "1g" as 1.
std::optional<std::string> DecodeHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

std::optional<KeyMaterial> ReadKeyMaterial() {
  const std::string path = MaterialFilePath();
  std::string text;
  if (path.empty() || !platform::ReadFileBytes(path, text)) {
    Logger::getInstance()->logError(kTag, "Cannot read the key material file '%s'", path.c_str());
    return std::nullopt;
  }
  std::istringstream lines(text);
  std::string items[3];
  // Missing lines leave their items empty, and the checks below then refuse the file. A trailing
  // carriage return is dropped, so CRLF files read the same.
  for (std::string& item : items) {
    std::getline(lines, item);
    if (!item.empty() && item.back() == '\r') item.pop_back();
  }
  KeyMaterial material{items[0], items[1], ""};
  auto iv = DecodeHex(items[2]);
  // Ten digits can exceed a signed 32-bit value: 2147483647 passes, 2147483648 is refused.
  const long long number = AllDigits(material.defaultNumber) ? std::stoll(material.defaultNumber) : 0;
  if (material.derivationText.size() != kDerivationTextLength || material.defaultNumber.size() != kDefaultNumberDigits ||
      number <= 0 || number > 0x7FFFFFFF || !iv || iv->size() != kIvLength) {
    Logger::getInstance()->logError(kTag, "The key material file '%s' is malformed", path.c_str());
    return std::nullopt;
  }
  material.iv = *iv;
  return material;
}

void SetKeyMaterialFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  g_testFile = path;
}

}  // namespace qpm
