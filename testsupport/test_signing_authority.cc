/*
 * Builds a small certificate hierarchy on disk by running the openssl tool. The constructor makes
 * a self-signed root; Issue then signs a leaf, with that root or with an intermediate it makes
 * first, and reads the PEM files back into the returned identity. Issuer and subject files are
 * found by a base path plus an ending such as .key or .pem, so Issue needs the root's files still
 * in the folder.
 */
#include "testsupport/test_signing_authority.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace testsupport {
namespace {

constexpr char kCurve[] = "ec_paramgen_curve:prime256v1";
constexpr char kDays[] = "2";
// Each line is one entry of an openssl extension file. The constructor gives the root the same two
// values through -addext.
constexpr char kAuthorityExtensions[] = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
constexpr char kSignerExtensions[] =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Issues "<base>.pem" with key "<base>.key" for subject, signed by the issuer's key and certificate.
bool IssueCertificate(const std::string& base, const std::string& subject, const std::string& issuerBase,
                      const std::string& extensions, int serial) {
  const std::string extFile = base + ".ext";
  // Each step needs the files of the one before: x509 reads the extension file and signs the
  // request that req wrote. The first failure ends the chain. -nodes leaves the key unencrypted,
  // so no passphrase is asked for.
  return WriteText(extFile, extensions) &&
         RunQuietly("openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout",
                                base + ".key", "-out", base + ".csr", "-subj", "/CN=" + subject}) &&
         RunQuietly("openssl", {"x509", "-req", "-in", base + ".csr", "-CA", issuerBase + ".pem", "-CAkey",
                                issuerBase + ".key", "-set_serial", std::to_string(serial), "-days", kDays,
                                "-sha256", "-extfile", extFile, "-out", base + ".pem"});
}

}  // namespace

bool RunQuietly(const std::string& program, const std::initializer_list<std::string>& arguments) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers borrow the buffers of words, so words must be complete before this loop and stay
  // unchanged until execvp.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
      dup2(devNull, STDOUT_FILENO);
      dup2(devNull, STDERR_FILENO);
    }
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, and 127 makes the parent return false.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TestSigningAuthority::TestSigningAuthority(std::string folder, std::string rootName)
    : folder_(std::move(folder)), rootName_(std::move(rootName)) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  const std::string base = folder_ + "/" + rootName_;
  ok_ = RunQuietly("openssl", {"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout",
                               base + ".key", "-out", base + ".pem", "-days", kDays, "-sha256", "-subj",
                               "/CN=" + rootName_, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign"});
  rootPem_ = ok_ ? ReadText(base + ".pem") : "";
}

platform::SigningIdentity TestSigningAuthority::Issue(const std::string& commonName, bool viaIntermediate,
                                                      const std::string& intermediateName) {
  platform::SigningIdentity identity;
  const std::string root = folder_ + "/" + rootName_;
  std::string issuer = root;
  if (viaIntermediate) {
    // With serial_ at 1, the file is named "-intermediate-1" but carries serial 2, and the leaf
    // then gets 3 in both name and serial. A first leaf straight from the root is "-signer-2".
    issuer = root + "-intermediate-" + std::to_string(serial_);
    if (!IssueCertificate(issuer, intermediateName, root, kAuthorityExtensions, ++serial_)) return identity;
    identity.chainPem = ReadText(issuer + ".pem");
  }
  const std::string leaf = root + "-signer-" + std::to_string(++serial_);
  // Returns a fresh identity, so a chain already read for the intermediate is dropped too.
  if (!IssueCertificate(leaf, commonName, issuer, kSignerExtensions, serial_)) return {};
  identity.privateKeyPem = ReadText(leaf + ".key");
  identity.certificatePem = ReadText(leaf + ".pem");
  return identity;
}

}  // namespace testsupport
