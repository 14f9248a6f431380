// The content-delivery hosts whose plain "http" asset URLs are moved to "https": the production host (which also
// moves to its secure counterpart) and the staging host. They are a resource of the installer bundle,
// "Contents/Resources/content_hosts.txt", lines "production=", "production_secure=" and "staging=" followed by a
// host name; without the resource nothing is rewritten.
//
// Thread rules: any thread; the test setter is called before other threads read.
#pragma once

#include <optional>
#include <string>

namespace morva::PackageDownloadManager {

struct ContentHosts {
  std::string production;
  std::string productionSecure;
  std::string staging;
};

// The bundle's hosts (or the test's), nullopt when the resource is missing or lacks a host.
std::optional<ContentHosts> LoadContentHosts();
// Parses the resource's text; nullopt when a host is missing.
std::optional<ContentHosts> ParseContentHosts(const std::string& text);

// The URL with scheme "http" moved to "https" when its host is the production host (the host then becomes the
// secure counterpart) or the staging host. Decided on the URL's scheme and host alone; anything else is returned
// unchanged.
std::string SecureContentUrl(const std::string& url, const std::optional<ContentHosts>& hosts);

// Tests only: the hosts LoadContentHosts gives (nullopt: none). ResetContentHostsForTesting restores the bundle's.
void SetContentHostsForTesting(const std::optional<ContentHosts>& hosts);
void ResetContentHostsForTesting();

}  // namespace morva::PackageDownloadManager
