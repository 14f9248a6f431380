// Shared pieces of the application-core tests: a logger that records what the application logs, a relocated
// system root with the project's disk-image tool, and image building.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/crypt_utils.h"
#include "foundation/log_route.h"
#include "foundation/string_utils.h"
#include "platform/disk_image_tool.h"
#include "platform/system_root.h"
#include "testsupport/scoped_temp_folder.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace apptest {

#define APPTEST_RECORD(level, tag, code)                        \
  do {                                                   \
    va_list args;                                        \
    va_start(args, format);                              \
    char buffer[8192];                                   \
    std::vsnprintf(buffer, sizeof buffer, format, args); \
    va_end(args);                                        \
    lines.push_back({level, tag, code, buffer});         \
  } while (0)

// Records each tagged line (level, tag, code, text).
class RecordingAppLogger : public quil::AbstractLogger {
 public:
  struct Line {
    quil::Log_Level level;
    std::string tag;
    std::string code;
    std::string text;
  };

  bool Has(quil::Log_Level level, const std::string& text) const {
    for (const Line& line : lines) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  bool HasLevel(quil::Log_Level level) const {
    for (const Line& line : lines) {
      if (line.level == level) return true;
    }
    return false;
  }

  void trace(const char*, ...) override {}
  void debug(const char*, ...) override {}
  void info(const char*, ...) override {}
  void warn(const char*, const char*, ...) override {}
  void error(const char*, const char*, ...) override {}
  void fatal(const char*, const char*, ...) override {}
  void log(quil::Log_Level, const char*, const char*, const char*, ...) override {}
  void logit(quil::Log_Level, const char*, const char*, const char*, va_list) override {}
  void logTrace(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_TRACE, tag, ""); }
  void logDebug(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_DEBUG, tag, ""); }
  void logInfo(const char* tag, const char* format, ...) override { APPTEST_RECORD(quil::QUIL_LOG_INFO, tag, ""); }
  void logWarn(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_WARN, tag, code);
  }
  void logError(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_ERROR, tag, code);
  }
  void logFatal(const char* tag, const char* code, const char* format, ...) override {
    APPTEST_RECORD(quil::QUIL_LOG_FATAL, tag, code);
  }

  std::vector<Line> lines;
};
#undef APPTEST_RECORD

// A temporary system root for the platform layer, with the project's disk-image tool working inside it.
class RelocatedRoot {
 public:
  RelocatedRoot() {
    platform::SetSystemRootForTesting(folder_.path());
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{DISKIMAGE_TOOL_PATH, {"-root", folder_.path()}});
    std::filesystem::create_directories(Path("/media"));
    std::filesystem::create_directories(Path("/tmp"));
    testsupport::WriteFile(Path("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }
  ~RelocatedRoot() {
    platform::SetDiskImageToolForTesting(std::nullopt);
    platform::SetSystemRootForTesting("");
    testsupport::MakeTreeWritable(folder_.path());
  }
  RelocatedRoot(const RelocatedRoot&) = delete;
  RelocatedRoot& operator=(const RelocatedRoot&) = delete;

  const std::string& root() const { return folder_.path(); }
  // An absolute system path under the root.
  std::string Path(const std::string& absolute) const { return folder_.path() + absolute; }

 private:
  testsupport::ScopedTempFolder folder_;
};

// An XML property list of one string entry.
inline std::string StringPlist(const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key +
         "</key><string>" + value + "</string></dict></plist>\n";
}

// Base64 of the bytes.
inline std::string Base64(const std::string& bytes) {
  std::string out;
  StringUtils::EncodeDataInBase64(bytes.data(), static_cast<int>(bytes.size()), out);
  return out;
}

// A private key of the signed configuration, made once per test process, whose public half is installed as
// the verification key. Returns the PEM file's path.
inline const std::string& SignedConfigKeyFile() {
  static testsupport::ScopedTempFolder folder;
  static const std::string path = [] {
    const std::string key = folder.Join("config-key.pem");
    if (!testsupport::RunQuietly("openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                                             "-pkeyopt", "rsa_keygen_pubexp:17", "-out", key})) {
      return std::string();
    }
    std::vector<unsigned char> modulus;
    std::vector<unsigned char> exponent;
    if (!QUILUtils::CryptUtils::PublicKeyOf(testsupport::ReadFile(key), modulus, exponent)) return std::string();
    QUILUtils::CryptUtils::SetSignedConfigVerificationKeyForTesting(modulus, exponent);
    return key;
  }();
  return path;
}

// Writes Z3Config.xml with the given properties into the folder and signs it with the test key.
inline bool WriteSignedConfig(const std::string& folder, const std::string& properties) {
  const std::string config = folder + "/Z3Config.xml";
  testsupport::WriteFile(config, "<Z3Config><config><namespace name=\"zeph.bootstrapper\">" + properties +
                                     "</namespace><namespace name=\"other\"><property name=\"sapCode\">NO"
                                     "</property></namespace></config></Z3Config>\n");
  const std::string& key = SignedConfigKeyFile();
  return !key.empty() && testsupport::RunQuietly(LUMERA_SIGN_PATH, {"sign-config", "--key", key, config});
}

}  // namespace apptest
