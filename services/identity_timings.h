// Every time-out and wait of the identity client in one place, with the system's values as defaults, so that
// tests shorten them and readers find them here.
//
// Thread rules: plain values, copied into the profile before it is shared.
#pragma once

#include <chrono>
#include <cstdint>

// Time-outs of the identity service's requests, in seconds (HTTPRequest::timeout).
struct IdentityServiceTimings {
  int32_t tokenRequestSeconds = 20;   // the code exchange and the device-token exchange
  int32_t networkCheckSeconds = 20;   // the social-providers request
  int32_t webSignOnSeconds = 60;      // the single sign-on URLs
  int32_t jumpTokenSeconds = 30;      // the jump token
  int32_t organizationsSeconds = 80;  // the user's organisations
};

// The identity library's answers come through its callback; a library that never calls back costs at most this.
struct IdentityLibraryTimings {
  std::chrono::milliseconds callbackWait{std::chrono::seconds(120)};
};
