// Appending query parameters to a URL. Stateless; any thread may call it.
#pragma once

#include <map>
#include <string>

namespace QUILUtils {
namespace URLUtils {

// Appends "key=value" pairs (in the multimap's order) to the URL's query, before its fragment: "?" when the URL has
// no parsable parameter yet, "&" otherwise. In the added keys and values, characters that would change the URL's
// structure (space, "&", "#", "?", "+", and a "%" that starts no escape) are percent-encoded; escapes are kept.
std::string addQueryParamsToUrl(const std::string& url, const std::multimap<std::string, std::string>& parameters);

}  // namespace URLUtils
}  // namespace QUILUtils
