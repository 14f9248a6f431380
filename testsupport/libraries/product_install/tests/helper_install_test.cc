// A product install asked of the install helper's stand-in as the console user's process asks it: the helper,
// a real process moved from its root-only pipe to the console user's, installs below its own system root and
// answers; a request that names a climbing folder or a product folder a hostile user replaced with a link is
// refused, and nothing is written through it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/string_utils.h"
#include "testsupport/build_signing.h"
#include "testsupport/hostile_user.h"
#include "testsupport/libraries/product_install/helper_requests.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stand_in_product::HelperAnswer;
using stand_in_product::ProductRequest;

constexpr char kProduct[] = "/opt/Morva/Lumera Demo/LMDEMO.app/Contents";

std::string NewName() {
  std::string name;
  StringUtils::GUIDString(name);
  return name;
}

class HelperInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testsupport::RootSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    fs::permissions(sandbox_.root(), fs::perms(0755));
    fs::create_directories(sandbox_.Path("/tmp"));
    fs::permissions(sandbox_.Path("/tmp"), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(sandbox_.Path("/opt"));
    helper_ = sandbox_.Path("/helper/Morva Installer");
    ASSERT_TRUE(testsupport::PlaceSignedFile(INSTALL_HELPER_STAND_IN_PATH, helper_));
    testsupport::WriteFile(helper_ + ".faults", "system-root=" + sandbox_.root() +
                                                    "\nconsole-uid=0\nopen-retry-ms=20\nopen-timeout-ms=5000\n"
                                                    "idle-timeout-ms=5000\n");
  }

  // Starts the helper, moves it to the console user's pipe as the elevated copy does, asks for the install there
  // and waits until the helper ended (it ends when its peer is gone).
  HelperAnswer AskHelper(const ProductRequest& request) {
    const std::string first = NewName();
    const std::string second = NewName();
    std::string argument = "--pipename=" + first;
    char* argv[] = {helper_.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, helper_.c_str(), nullptr, nullptr, argv, environ) != 0) return {false, "not started"};
    stand_in_product::HelperClientTimings timings;
    timings.open = 5s;
    timings.answer = 5s;
    std::string error;
    HelperAnswer answer{false, "not handed over"};
    if (stand_in_product::HandOverHelper(first, second, error, timings)) {
      answer = stand_in_product::InstallThroughHelper(second, request, timings);
    } else {
      ADD_FAILURE() << error;
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return answer;
  }
  std::string Record() const { return testsupport::ReadFile(helper_ + ".record"); }

  testsupport::Sandbox sandbox_;
  testsupport::ScopedBuildSigningTrust trust_;
  std::string helper_;
};

TEST_F(HelperInstallTest, TheHelperInstallsBelowItsOwnRootAndRefusesAClimbingFolderOrAPlantedLink) {
  const std::string elsewhere = sandbox_.Path("/elsewhere");
  const struct {
    const char* name;
    ProductRequest request;
    std::function<void()> prepare;
    bool installed;
  } rows[] = {
      {"plain names", {"LMDEMO", "1.0.0", "Morva/Lumera Demo"}, [] {}, true},
      {"a folder that climbs out of /opt", {"LMDEMO", "1.0.0", "Morva/../../elsewhere"}, [] {}, false},
      {"a product that names a folder", {"../LMDEMO", "1.0.0", "Morva/Lumera Demo"}, [] {}, false},
      {"a link a hostile user planted where the product folder goes",
       {"LMDEMO", "1.0.0", "Morva/Lumera Demo"},
       [&] {
         // /opt is one others may change here; the user puts a folder of its own behind the product's name.
         fs::permissions(sandbox_.Path("/opt"), fs::perms::all | fs::perms::sticky_bit);
         ASSERT_EQ(testsupport::RunAsUser([&] {
                     std::error_code failed;
                     fs::create_directories(elsewhere + "/Lumera Demo", failed);
                     fs::create_directory_symlink(elsewhere, sandbox_.Path("/opt/Morva"), failed);
                     return failed ? 1 : 0;
                   }),
                   0);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(sandbox_.Path("/opt"));
    fs::remove_all(elsewhere);
    fs::create_directories(sandbox_.Path("/opt"));
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0777));
    fs::remove(helper_ + ".record");
    row.prepare();

    const HelperAnswer answer = AskHelper(row.request);
    EXPECT_EQ(answer.installed, row.installed) << answer.error;
    const std::string record = Record();
    if (row.installed) {
      EXPECT_NE(record.find("install-product LMDEMO ok\n"), std::string::npos) << record;
      struct stat program {};
      ASSERT_EQ(lstat(sandbox_.Path(std::string(kProduct) + "/MacOS/LMDEMO").c_str(), &program), 0);
      EXPECT_TRUE(S_ISREG(program.st_mode) && program.st_uid == 0) << "installed as root";
      EXPECT_EQ(testsupport::ReadFile(sandbox_.Path(std::string(kProduct) + "/version.xml")),
                "<product><name>LMDEMO</name><version>1.0.0</version></product>\n");
    } else {
      EXPECT_FALSE(answer.error.empty());
      EXPECT_NE(record.find("install-product " + row.request.product + " failed "), std::string::npos) << record;
      // Nothing went through the link or out of /opt.
      std::error_code ignored;
      EXPECT_FALSE(fs::exists(elsewhere + "/Lumera Demo/LMDEMO.app", ignored));
      EXPECT_FALSE(fs::exists(elsewhere + "/LMDEMO.app", ignored));
      EXPECT_FALSE(fs::exists(sandbox_.Path(std::string(kProduct)), ignored));
    }
    EXPECT_NE(record.find("peer gone\n"), std::string::npos) << "the helper ends once its client is gone";
  }
}

}  // namespace
