// What the system reports about the operating system it runs on: its version as three numbers, its name and
// version as display text, its bitness and whether the program runs on an Intel or an Arm processor.
//
// On Linux the version is the distribution's VERSION_ID (os-release) padded to major.minor.patch, and the name is
// the distribution's NAME; both are reported truthfully. What the installer needs of the system is a kernel
// release (uname's), never a distribution's version, which means something else on each distribution.
//
// Thread rules: static operations without state; any thread. Nothing logs, nothing throws.
#pragma once

#include <cstdint>
#include <string>

namespace QUILUtils {

class OSUtils {
 public:
  struct OSVersion {
    int64_t major = 0;
    int64_t minor = 0;
    int64_t patch = 0;
  };
  enum OSBitness { OS_BITNESS_32 = 32, OS_BITNESS_64 = 64 };
  enum OSArchitecture { OS_ARCH_INTEL = 1, OS_ARCH_ARM = 2 };

  // The operating system's name where a wire format names it, truthfully: "linux" where the formats of the system
  // say "mac" (the hardware summary's "os"."type", the events' "OS" and "source.platform"), "Linux" where they
  // say "Mac" (the events' user agent). The formats' keys stay.
  static constexpr char kOSTypeName[] = "linux";
  static constexpr char kOSDisplayName[] = "Linux";

  // The kernel release the installer and its helper transport need: 5.3, the first with process descriptors
  // (pidfd). The one minimum of the system checks.
  static constexpr OSVersion kRequiredKernelVersion{5, 3, 0};

  // False (version untouched) when the system names no version.
  static bool GetCurrentOSVersion(OSVersion& version);
  // uname's kernel release as three numbers ("6.1.0-18-amd64" is 6.1.0, "5.4" is 5.4.0); false (version
  // untouched) when uname fails or the release does not begin with a number.
  static bool GetKernelVersion(OSVersion& version);
  // True when the running kernel is at least kRequiredKernelVersion; false also when it cannot be read.
  static bool IsRequiredKernelRunning();
  // The system's name, one blank and "%ld.%ld.%ld" of the version ("Debian GNU/Linux 12.0.0"). Always true.
  static bool GetCurrentOSName(const OSVersion& version, std::string& name);
  // "major.minor.patch" in decimal. Always true.
  static bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text);
  // -1, 0 or 1, comparing major, then minor, then patch.
  static int CompareOSVersion(const OSVersion& a, const OSVersion& b);
  // False (bitness untouched) when uname fails.
  static bool GetCurrentOSBitness(OSBitness& bitness);
  // OS_ARCH_ARM on an Arm machine, else OS_ARCH_INTEL. Always true.
  static bool GetCurrentOSArchitecture(OSArchitecture& architecture);
};

}  // namespace QUILUtils
