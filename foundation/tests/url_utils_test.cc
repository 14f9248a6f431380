#include "foundation/url_utils.h"

#include <gtest/gtest.h>

#include "foundation/error_utils.h"

namespace {

using Params = std::multimap<std::string, std::string>;

TEST(URLUtilsTest, AddQueryParamsToUrl) {
  struct Case {
    std::string url;
    Params params;
    std::string expected;
  } cases[] = {
      {"https://h/p", {{"mv", "product"}, {"mv2", "mlmc"}}, "https://h/p?mv=product&mv2=mlmc"},
      {"https://h/p#frag", {{"mv", "product"}}, "https://h/p?mv=product#frag"},
      {"https://h/p?a=1#frag", {{"b", "2"}, {"c", "3"}}, "https://h/p?a=1&b=2&c=3#frag"},
      // A query without a key=value pair counts as none.
      {"https://h/p?", {{"k", "v"}}, "https://h/p??k=v"},
      {"https://h/p?words", {{"k", "v"}}, "https://h/p?words?k=v"},
      // Equal keys keep their insertion order; keys are in the multimap's order.
      {"https://h/", {{"z", "1"}, {"a", "x"}, {"a", "y"}}, "https://h/?a=x&a=y&z=1"},
      // Only the first "#" splits off the fragment.
      {"https://h/p#a#b", {{"k", "v"}}, "https://h/p?k=v#a#b"},
      // Structure-changing characters in added parts are encoded; escapes that are there stay.
      {"https://h/p", {{"q", "a b&c=d#e?f+g"}}, "https://h/p?q=a%20b%26c=d%23e%3Ff%2Bg"},
      {"https://h/p", {{"k&x", "100%"}, {"e", "%41%4"}}, "https://h/p?e=%41%254&k%26x=100%25"},
      {"https://h/p", {}, "https://h/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(QUILUtils::URLUtils::addQueryParamsToUrl(c.url, c.params), c.expected) << c.url;
  }
}

TEST(ErrorUtilsTest, NewestComponentErrorComesFirst) {
  std::string list;
  QUILUtils::ErrorUtils::AddComponentError("A", 5, list);
  EXPECT_EQ(list, "A:5");
  QUILUtils::ErrorUtils::AddComponentError("B", 7, list);
  EXPECT_EQ(list, "B:7,A:5");
  QUILUtils::ErrorUtils::AddComponentError("C", -2, list);
  EXPECT_EQ(list, "C:-2,B:7,A:5");
}

}  // namespace
