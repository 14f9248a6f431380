// Stand-in of the desktop application. Each start appends to "<this program>.record":
//
//   run
//   pid=<its process id>
//   uid=<real uid> euid=<effective uid>
//   stdin=<null or other>
//   arg=<argument>          one line per argument
//   productInfo=<the text of the file --inputXmlPath= names, on one line; "-" without one>
//   handOver=<what became of the product handed over: "-" none, "installed <P>", "present <P>" (installed before),
//            "elevation <P> installed" (through the elevation tool), "failed <P> <why>">
//   end
//
// As the receiver of the product-information file it removes the file once read, with the private folder the
// installer made for it (only that folder holding only that file, its own and closed to others). A start that
// names a helper bridge ("--helperBridgeName=") then greets the install helper waiting there and closes the
// bridge, so that the helper ends and its named pipes go.
//
// The record is opened without following a link and never made here when the program runs as another user than
// its owner would allow: a test that starts it as the console user makes the record for that user first.
//
// A hand-over start (an applet named with "--appletID=", no "--helperBridgeName=", and a product information file
// whose "SAPCode" names a product) installs that product, unless its version is installed already, as the applet's
// install step for it says: the <install product="..."> element of the applet's scenario,
// <Desktop Common>/Applets/<applet>/scenario.xml, which the desktop application's package installed root's. As
// root it installs at once below the system root (testsupport/libraries/product_install/product_install.h); as
// another user it asks for root through the elevation tool, which runs this program again as
//
//   Lumera --installProduct=<product> --appletID=<applet>
//
// and that start, as root, reads the step from the root-owned scenario and installs; the product's version record
// afterwards says whether it did. Each install as root appends "install <product> ok" or "install <product> failed
// <why>" to "<this program>.install-record" (root's).
//
// With a display and without "--showwindow=false" a hand-over shows its window (hand_over_window.h) while it
// installs. A product it could not install is said on standard error and, in the window, until the person closes
// it; the start then ends with 94.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/file_utils.h"
#include "foundation/xml_parser.h"
#include "platform/descriptor_walk.h"
#include "platform/elevation.h"
#include "platform/exclusive_create.h"
#include "platform/safe_open.h"
#include "testsupport/libraries/product_install/helper_requests.h"
#include "testsupport/libraries/product_install/product_install.h"
#include "testsupport/libraries/stand_in_record/record_file.h"
#include "testsupport/programs/desktop-app/hand_over_window.h"

namespace {

constexpr char kInputXmlOption[] = "--inputXmlPath=";
constexpr char kAppletOption[] = "--appletID=";
constexpr char kInstallProductOption[] = "--installProduct=";
constexpr char kHelperBridgeOption[] = "--helperBridgeName=";
constexpr char kQuietOption[] = "--showwindow=false";
// The exit status of a hand-over whose product was not installed.
constexpr int kProductNotInstalled = 94;
constexpr char kAppletsFolder[] = "Applets";
constexpr char kScenarioName[] = "scenario.xml";
constexpr size_t kScenarioLimit = 1 << 20;

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// One path component of letters, digits, '_', '-' and '.', as product codes and applet ids are.
bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string OptionValue(int argc, char** argv, const std::string& option) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(option, 0) == 0) return argument.substr(option.size());
  }
  return "";
}

bool HasOption(int argc, char** argv, const std::string& option) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(option, 0) == 0) return true;
  }
  return false;
}

// Root's own record in root's own folder: made when missing, never written through a link or into a file of
// another owner.
void AppendRootLine(const std::string& path, const std::string& line) {
  if (geteuid() != 0) return;
  platform::SafeOpenOptions options;
  options.flags = O_WRONLY | O_CREAT | O_APPEND;
  options.createMode = 0644;
  options.owner = 0;
  const platform::UniqueFd file = platform::OpenRegularFile(path, options);
  const std::string text = line + "\n";
  if (!file.valid() || write(file.get(), text.data(), text.size()) < 0) {
    // Nothing more to do: the record is the only report.
  }
}

// The scenario of the applet; as root only a root-owned file in root's own folders.
std::optional<std::string> ReadScenario(const std::string& applet) {
  std::string path;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_DESKTOP_COMMON, path)) return std::nullopt;
  path += std::string("/") + kAppletsFolder + "/" + applet + "/" + kScenarioName;
  const platform::UniqueFd file = geteuid() == 0 ? platform::OpenRootOnlyFile(path)
                                                 : platform::OpenRegularFile(path, platform::SafeOpenOptions());
  std::string text;
  if (!file.valid() || !platform::ReadAtMost(file.get(), kScenarioLimit, text)) return std::nullopt;
  return text;
}

struct InstallStep {
  std::string version;
  std::string folder;
};

std::optional<InstallStep> FindInstallStep(const std::string& scenario, const std::string& product) {
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(scenario)) return std::nullopt;
  InstallStep step;
  const std::string at = "//install[@product='" + product + "']";
  if (!parser.stringValueForXQuery("string(" + at + "/@version)", step.version) ||
      !parser.stringValueForXQuery("string(" + at + "/@folder)", step.folder) || step.version.empty() ||
      step.folder.empty()) {
    return std::nullopt;
  }
  return step;
}

// True when the product's version record says that the step's version is installed.
bool Installed(const std::string& product, const InstallStep& step) {
  std::string applications;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATIONS, applications)) return false;
  const std::string path = applications + "/" + step.folder + "/" + product + ".app/Contents/" +
                           stand_in_product::kProductVersionRecord;
  const platform::UniqueFd file = platform::OpenRegularFile(path, platform::SafeOpenOptions());
  std::string text;
  return file.valid() && platform::ReadAtMost(file.get(), kScenarioLimit, text) &&
         text.find("<version>" + step.version + "</version>") != std::string::npos;
}

// Installs the product as root; what became of it, for the records.
std::string InstallAsRoot(const std::string& product, const std::string& applet, const std::string& installRecord) {
  const std::optional<std::string> scenario = ReadScenario(applet);
  const std::optional<InstallStep> step = scenario ? FindInstallStep(*scenario, product) : std::nullopt;
  std::string error;
  if (!step) {
    error = "no install step in the applet " + applet;
  } else if (!stand_in_product::InstallProduct({"", step->folder, product, step->version}, error)) {
    error = OneLine(error);
  }
  AppendRootLine(installRecord, "install " + product + (error.empty() ? " ok" : " failed " + error));
  return error.empty() ? "installed " + product : "failed " + product + " " + error;
}

// What became of the product handed over.
struct HandOverResult {
  std::string record = "-";  // the record's "handOver=" value
  std::string product;       // "" when the hand-over named none
  bool installed = true;     // false: it is not installed, for `why`
  std::string why;
};

HandOverResult Failed(const std::string& product, const std::string& why) {
  return {"failed " + OneLine(product) + " " + OneLine(why), product, false, why};
}

// The product the hand-over names, installed directly as root or through the elevation tool.
HandOverResult InstallHandedOverProduct(const std::string& self, const std::string& product, const std::string& applet,
                                        const std::string& installRecord) {
  if (!PlainName(product) || !PlainName(applet)) return Failed(product, "no plain product or applet");
  const std::optional<std::string> scenario = ReadScenario(applet);
  const std::optional<InstallStep> step = scenario ? FindInstallStep(*scenario, product) : std::nullopt;
  if (!step) return Failed(product, "no install step in the applet " + applet);
  if (Installed(product, *step)) return {"present " + product, product, true, ""};
  if (geteuid() == 0) {
    const std::string result = InstallAsRoot(product, applet, installRecord);
    if (result.rfind("installed ", 0) == 0) return {result, product, true, ""};
    return {result, product, false, result.substr(std::string("failed ").size() + product.size() + 1)};
  }
  // The elevation tool's start is not the administrator's answer: its end is, and the product's version record
  // says whether the start as root installed it.
  platform::PrivilegedRun run =
      platform::GetElevation().RunWithPrivileges(self, {kInstallProductOption + product, kAppletOption + applet});
  const platform::ElevationOutcome ended = run.ended ? run.ended() : platform::ElevationOutcome{};
  if (Installed(product, *step)) return {"elevation " + product + " installed", product, true, ""};
  std::string why = ended.cause.empty() ? "the install as administrator did not install it" : ended.cause;
  return Failed(product, why);
}

// What the person is told of a product that was not installed.
std::string NotInstalledMessage(const std::string& product) { return product + " was not installed."; }
std::string Sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += ".";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> own = stand_in_record::OwnExecutablePath();
  if (!own) return 90;
  const std::string& self = *own;
  const std::string installRecord = self + ".install-record";

  // The elevation tool's start: the product's install, as root.
  const std::string requested = OptionValue(argc, argv, kInstallProductOption);
  if (!requested.empty()) {
    const std::string applet = OptionValue(argc, argv, kAppletOption);
    if (geteuid() != 0 || !PlainName(requested) || !PlainName(applet)) return 93;
    return InstallAsRoot(requested, applet, installRecord).rfind("installed ", 0) == 0 ? 0 : 1;
  }

  struct stat input {};
  struct stat null {};
  const bool nullInput = fstat(STDIN_FILENO, &input) == 0 && stat("/dev/null", &null) == 0 &&
                         input.st_rdev == null.st_rdev && S_ISCHR(input.st_mode);
  std::string record = "run\npid=" + std::to_string(getpid()) + "\nuid=" + std::to_string(getuid()) +
                       " euid=" + std::to_string(geteuid()) + "\nstdin=" + (nullInput ? "null" : "other") + "\n";
  std::string productInfo = "-";
  std::string productInfoText;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record += "arg=" + argument + "\n";
    if (argument.rfind(kInputXmlOption, 0) == 0) {
      const std::string path = argument.substr(sizeof kInputXmlOption - 1);
      std::ifstream file(path, std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      productInfoText = file ? text.str() : "";
      productInfo = file ? OneLine(productInfoText) : "unreadable";
      // Taken: the hand-over's file goes with the private folder made for it (and only such a folder).
      if (file) platform::RemoveFileWithItsPrivateFolder(path);
    }
  }

  const std::string applet = OptionValue(argc, argv, kAppletOption);
  // The workflow's own launch at its end names a helper bridge and comes after the product's install.
  const bool handingOver = !applet.empty() && !productInfoText.empty() && !HasOption(argc, argv, kHelperBridgeOption);
  HandOverResult handOver;
  std::unique_ptr<desktop_app::HandOverWindow> window;
  if (handingOver) {
    QUILUtils::XMLParser parser;
    std::string product;
    if (parser.initWithXMLString(productInfoText) && parser.stringValueForXQuery("//SAPCode", product)) {
      // A desktop application shows its window unless it was started quietly.
      if (!HasOption(argc, argv, kQuietOption)) window = desktop_app::HandOverWindow::Open(product);
      std::function<HandOverResult()> install = [&] {
        return InstallHandedOverProduct(self, product, applet, installRecord);
      };
      handOver = window ? window->Run(install) : install();
    }
  }
  record += "productInfo=" + productInfo + "\nhandOver=" + handOver.record + "\nend\n";
  const std::string recordPath = self + ".record";
  const stand_in_record::RecordAppend appended = stand_in_record::AppendToRecord(recordPath, record, 0644);
  // The helper waiting at the bridge is greeted whatever became of the record, so that it ends now.
  if (const std::string bridge = OptionValue(argc, argv, kHelperBridgeOption); !bridge.empty()) {
    std::string error;
    stand_in_product::GreetHelper(bridge, error);
  }
  if (!handOver.installed) {
    // The person learns what was not installed and why: in the window until they close it, else on the terminal.
    const std::string message = NotInstalledMessage(handOver.product);
    const std::string detail = Sentence(handOver.why);
    std::fprintf(stderr, "%s %s\n", message.c_str(), detail.c_str());
    if (window) window->ShowFailure(message, detail);
    return kProductNotInstalled;
  }
  if (appended == stand_in_record::RecordAppend::kNotOpened) return 91;
  return appended == stand_in_record::RecordAppend::kWritten ? 0 : 92;
}
