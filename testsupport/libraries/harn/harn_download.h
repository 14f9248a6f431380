// The stand-in product installer library's download mode: outside ESD it fetches the desktop application's
// package set, as the applications list describes it, through the project's package workflow and download engine
// into its cache, and installs what the packages hold.
//
// The package set is the description the installer hands over (harn_startWorkflow's package data):
//   <application><name>Lumera</name><version>9.1.0</version>
//     <packageSets><packageSet><packages>
//       <package><assetSize>..</assetSize><version>..</version><manifestUrl>/packages/Lumera/manifest.xml</manifestUrl></package>
//     </packages></packageSet></packageSets>
//     <cdn><secure>https://127.0.0.1:8480</secure></cdn>
//   </application>
// A manifest address that starts with "/" lies below the secure download base. Each package is fetched into
// <root>/var/lib/Morva/HARNStandIn/<package>/ (the cache, a folder only root may enter): its manifest, its MD5
// segment signature file and its archive, whose partial file and ".mamd" resume state survive a killed run, so
// the next run fetches only the segments still missing. The archive is checked segment by segment against the
// signature file and unpacked in the same folder. Then its entries are installed by name:
//   Lumera.app                      -> <root>/opt/Utilities/Morva Lumera/MLM/Lumera.app
//   MorvaHARN.so                    -> <root>/var/lib/Morva/Morva Desktop Common/Core/MorvaHARN.so
//   Morva Installer                 -> <root>/var/lib/Morva/Morva Desktop Common/ElevationManager/Morva Installer
//   Setup                           -> <root>/var/lib/Morva/Morva Desktop Common/ZARev/Setup
//   Core.so                         -> <root>/var/lib/Morva/Morva Desktop Common/Core/Core.so (the applet core)
//   Applets                         -> <root>/var/lib/Morva/Morva Desktop Common/Applets (a folder of applets)
//   com.morva.MorvaLumera.desktop   -> <root>/etc/xdg/autostart/com.morva.MorvaLumera.desktop
// (each with its ".p7s" beside it when the package holds one). When no package holds the library, the running
// library's own file is copied there, as the installed copy the installer later asks for the version. Once the
// install has completed the packages' folders leave the cache, and the cache goes when nothing else is in it.
//
// What the run reports: type 1 before the first download, plain progress (0 to 80) while it downloads, type 2 at
// its end, type 5 before the install, progress to 100 after it; a failure as an error (type 4) with the installer's
// code for the download error (205 a segment that fails its check, 206 no network, ... as the package client
// maps them), recoverable when the download can go on. A recoverable error answered with retry fetches the
// package again from where it stopped.
//
// Thread rules: one run at a time per process, on the library's thread. Ownership: values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace harn_stand_in {

// One record for the installer's callback.
struct DownloadReport {
  uint32_t type = 0;  // 0 progress, 1 download start, 2 download end, 4 error, 5 install start
  float progress = 0;
  uint32_t code = 0;
  bool recoverable = false;
};

// Hands one record to the installer: -1 to go on (after an error: try again), else the run's result (the
// installer ended it).
using DownloadReporter = std::function<int(const DownloadReport& report)>;

struct DownloadRun {
  std::string packageData;  // the package set's description (see above)
  std::string root;         // the system root the paths are below ("" for the real one)
  std::string libraryFile;  // the running library's file, copied when no package holds one
  std::function<void(const std::string& line)> record;  // "download <package>", "installed <what>", ...
};

struct PackageAddress {
  std::string name;         // the cache folder's name: the manifest's folder in its address
  std::string manifestUrl;  // absolute
};

// The packages the description names, in order; none when it names none (or no usable address).
std::vector<PackageAddress> PackagesOf(const std::string& packageData);
// The description's application version ("" when it has none).
std::string ApplicationVersionOf(const std::string& packageData);
// Downloads and installs the package set: 0 installed, else the run's result.
int DownloadAndInstall(const DownloadRun& run, const DownloadReporter& report);

}  // namespace harn_stand_in
