#include "base/http_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace qv {
namespace {

TEST(HttpReasonPhraseTest, NamesStandardCodesOnly) {
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(302), "Found");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(413), "Content Too Large");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(511), "Network Authentication Required");
  for (int code : {0, 99, 199, 299, 306, 418, 420, 509, 520, 599, 999}) {
    EXPECT_EQ(http_reason_phrase(code), "") << code;
  }
}

TEST(ResolveUrlReferenceTest, FollowsRfc3986Examples) {
  // RFC 3986 section 5.4: every normal (5.4.1) and abnormal (5.4.2) example, in its order.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // the strict reading
      // A network-path reference has its dot segments removed too.
      {"//g/./h/../i", "http://g/i"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(resolve_url_reference(base, reference), expected) << reference;
  }
  // Bases whose authority ends at the end of the text, at a '?' and at a '#'.
  EXPECT_EQ(resolve_url_reference("http://localhost:8080", "x"), "http://localhost:8080/x");
  EXPECT_EQ(resolve_url_reference("http://a?q", "g"), "http://a/g");
  EXPECT_EQ(resolve_url_reference("http://localhost:8080/a#frag", "/b"), "http://localhost:8080/b");
}

TEST(ReadDeclaredLengthTest, ReadsTheLengthOrRefusesAMalformedHead) {
  using Length = std::optional<std::uint64_t>;
  struct Case {
    const char* fields;
    std::optional<Length> length;  // nullopt: malformed
  };
  const Case cases[] = {
      {"", Length()},
      {"Server: x\r\n", Length()},
      {"Content-Length: 42\r\n", Length(42)},
      {"content-LENGTH:\t 0042 \r\nServer: x\n", Length(42)},
      {"Content-Length: 0", Length(0)},
      {"Content-Length: 42\r\nContent-Length: 42\r\n", Length(42)},
      {"Content-Length: 42, 042\r\n", Length(42)},
      {"Content-Length : 7\r\n", Length()},  // not that field: space before the colon
      {"Transfer-Encoding: chunked\r\nContent-Length: 42\r\n", Length()},
      {"Content-Length: 18446744073709551615\r\n", Length(UINT64_MAX)},
      {"Content-Length: 18446744073709551616\r\n", Length(UINT64_MAX)},
      {"Content-Length: 1000000000000000000000000\r\n", Length(UINT64_MAX)},
      {"Content-Length: 42\r\nContent-Length: 43\r\n", std::nullopt},
      {"Content-Length: 42, 43\r\n", std::nullopt},
      // Beyond 64 bits, yet different numbers.
      {"Content-Length: 18446744073709551616\r\nContent-Length: 18446744073709551617\r\n",
       std::nullopt},
      {"Content-Length: 42,\r\n", std::nullopt},
      {"Content-Length: \r\n", std::nullopt},
      {"Content-Length: +42\r\n", std::nullopt},
      {"Content-Length: 4 2\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const Result<Length> r = read_declared_length(c.fields);
    ASSERT_EQ(r.ok(), c.length.has_value()) << (r.ok() ? "read" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r.value(), *c.length);
    }
  }
}

}  // namespace
}  // namespace qv
