// The product-information file "productInfo.xml" that tells a launched desktop application which product to
// install or open (written by LaunchConfig::writeConfigXml), and the private folder it is handed over in.
//
// Thread rules: any thread.
#pragma once

#include <string>

class LaunchConfig;

// The file's name.
inline constexpr char kProductInfoFileName[] = "productInfo.xml";

// Writes productInfo.xml for the desktop application into a fresh private folder under the temporary folder
// (made exclusively, mode 0700) and then gives the file and the folder to the console user. `path` is the file's
// path. False, with nothing left behind, when any step fails.
bool writeHandOverProductInfo(LaunchConfig& config, bool includeActionList, std::string& path);
// Takes back a hand-over that reached nobody (the launch started nothing): the file at `path` goes with its private
// folder, when that folder is still this process's own, closed to others and holds nothing else.
void takeBackHandOverProductInfo(const std::string& path);
