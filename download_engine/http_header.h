// HTTPHeader: one custom request header (name and value) that the download sends with every request.
//
// Thread rules: a plain value. Ownership: none.
#pragma once

#include <string>

struct HTTPHeader {
  std::string name;
  std::string value;
  bool operator==(const HTTPHeader&) const = default;
};
