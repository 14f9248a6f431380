// lumera-sign: the project's signing tool, for releases and test fixtures.
//
//   lumera-sign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] PATH
//       PATH a bundle folder (X.app): writes Contents/_CodeSignature/CodeResources and its CMS signature.
//       PATH a file: writes PATH.p7s.
//   lumera-sign verify [--anchor ROOT.pem] PATH
//       Checks the signature and prints the authority chain, signer first.
//   lumera-sign sign-config --key RSA.pem [--out FILE.sig] FILE.xml
//       Writes the signature file of a signed configuration (FileSize and CheckSum), default FILE.sig.
//
// Keys stay with whoever signs; the tool only reads them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "foundation/crypt_utils.h"
#include "platform/code_signature.h"
#include "platform/file_bytes.h"

namespace {

constexpr char kUsage[] =
    "usage: lumera-sign sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem] PATH\n"
    "       lumera-sign verify [--anchor ROOT.pem] PATH\n"
    "       lumera-sign sign-config --key RSA.pem [--out FILE.sig] FILE.xml\n";

struct Arguments {
  std::string command;
  // Keyed by the option name without its leading dashes; a repeated option keeps its last value.
  std::map<std::string, std::string> options;
  std::string path;
};

// Splits the command line into command, options and one path, which may stand before, between or
// after the options. False means the usage text is due. The command word itself is checked in
// main.
bool Parse(int argc, char** argv, Arguments& arguments) {
  if (argc < 2) return false;
  arguments.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return false;
      // Every option takes the next word as its value, whatever it looks like, and the increment
      // keeps the loop from reading that word again. An option at the very end has no value and is
      // refused above.
      arguments.options[word.substr(2)] = argv[++i];
    } else if (arguments.path.empty()) {
      arguments.path = word;
    } else {
      return false;
    }
  }
  return !arguments.path.empty();
}

// Prints its own message on failure, so callers only need to return 1.
bool ReadText(const std::string& path, std::string& out) {
  if (!platform::ReadFileBytes(path, out)) {
    std::cerr << "lumera-sign: cannot read " << path << "\n";
    return false;
  }
  return true;
}

// An absent option and one given as an empty string both come back empty, so callers treat them
// alike.
std::string Option(const Arguments& arguments, const std::string& name) {
  auto found = arguments.options.find(name);
  return found == arguments.options.end() ? std::string() : found->second;
}

int Sign(const Arguments& arguments) {
  platform::SigningIdentity identity;
  if (Option(arguments, "key").empty() || Option(arguments, "cert").empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Stops at the first unreadable file. The chain is read only when given; without it chainPem
  // stays empty.
  if (!ReadText(Option(arguments, "key"), identity.privateKeyPem) ||
      !ReadText(Option(arguments, "cert"), identity.certificatePem) ||
      (!Option(arguments, "chain").empty() && !ReadText(Option(arguments, "chain"), identity.chainPem))) {
    return 1;
  }
  std::error_code ec;
  // The Contents folder decides, not the .app ending. With the error code a missing path does not
  // throw but counts as a file, and SignFile then deals with it.
  const bool isBundle = std::filesystem::is_directory(std::filesystem::path(arguments.path) / "Contents", ec);
  std::string error;
  bool ok = isBundle ? platform::SignBundle(arguments.path, identity, error)
                     : platform::SignFile(arguments.path, identity, error);
  if (!ok) {
    std::cerr << "lumera-sign: " << error << "\n";
    return 1;
  }
  return 0;
}

int Verify(const Arguments& arguments) {
  std::string anchor;
  if (!Option(arguments, "anchor").empty()) {
    if (!ReadText(Option(arguments, "anchor"), anchor)) return 1;
    // The anchor must be in place before VerifyCodeSignature runs, since the result depends on it.
    // Without --anchor this call is skipped.
    platform::SetCodeSigningTrustAnchorsForTesting(anchor);
  }
  platform::CodeSignatureResult result = platform::VerifyCodeSignature(arguments.path);
  if (result.status != platform::CodeSignatureStatus::kValid) {
    std::cerr << "lumera-sign: " << arguments.path << ": " << result.detail << "\n";
    return 1;
  }
  for (const std::string& name : result.authorities) std::cout << name << "\n";
  return 0;
}

int SignConfig(const Arguments& arguments) {
  std::string key;
  if (Option(arguments, "key").empty()) {
    std::cerr << kUsage;
    return 2;
  }
  if (!ReadText(Option(arguments, "key"), key)) return 1;
  uint64_t fileSize = 0;
  std::string signature;
  // Signing comes before the output is opened, so a failure here leaves an earlier signature file
  // untouched.
  if (!QUILUtils::CryptUtils::SignFileDigest(arguments.path, key, fileSize, signature)) {
    std::cerr << "lumera-sign: cannot sign " << arguments.path << "\n";
    return 1;
  }
  std::string out = Option(arguments, "out");
  if (out.empty()) {
    // Looks for the last dot or slash, so that only a dot in the file name counts as an ending:
    // "conf/app.xml" gives "conf/app.sig", while in "conf.d/app" the slash is found last and the
    // result is "conf.d/app.sig".
    size_t dot = arguments.path.find_last_of("./");
    out = (dot != std::string::npos && arguments.path[dot] == '.' ? arguments.path.substr(0, dot) : arguments.path) +
          ".sig";
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Signature>\n  <FileSize>" << fileSize
       << "</FileSize>\n  <CheckSum>" << signature << "</CheckSum>\n</Signature>\n";
  // Closing flushes what is still buffered, so a write that fails only then, as on a full disk, is
  // seen by the check below.
  file.close();
  if (!file) {
    std::cerr << "lumera-sign: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when reading, signing, verifying or writing fails, 2 for wrong
// usage, which includes an unknown command and a missing --key or --cert.
int main(int argc, char** argv) {
  Arguments arguments;
  if (!Parse(argc, argv, arguments)) {
    std::cerr << kUsage;
    return 2;
  }
  if (arguments.command == "sign") return Sign(arguments);
  if (arguments.command == "verify") return Verify(arguments);
  if (arguments.command == "sign-config") return SignConfig(arguments);
  std::cerr << kUsage;
  return 2;
}
