#include "updater/update_metadata.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A record's fields as one line, so that a table states the whole expected record.
std::string describe(const UpdateMetadata& r) {
  return r.version_available + "|" + r.download_url + "|" + r.sha256 + "|" +
         (r.signature_hex ? "sig=" + *r.signature_hex : std::string("nosig")) + "|" +
         (r.mandatory ? "true" : "false");
}

// "record: ..." for a record, "none" for no record, "error: ..." for an error.
std::string read(std::string_view json) {
  Result<std::optional<UpdateMetadata>> r = read_update_metadata(json);
  if (!r.ok()) return "error: " + r.error().message();
  if (!r.value()) return "none";
  return "record: " + describe(*r.value());
}

struct Case {
  const char* name;
  std::string json;
  std::string expected;
};

TEST(ReadUpdateMetadata, ObjectForm) {
  const std::vector<Case> cases = {
      {"all five members",
       R"({"version_available":"0.2.0","download_url":"https://u/b.exe",)"
       R"("sha256":"ab","signature_hex":"cd","mandatory":true})",
       "record: 0.2.0|https://u/b.exe|ab|sig=cd|true"},
      {"defaults when optional members are absent",
       R"({"version_available":"0.2.0","download_url":"u","sha256":"ab"})",
       "record: 0.2.0|u|ab|nosig|false"},
      {"null signature reads as none",
       R"({"version_available":"1","download_url":"u","sha256":"s","signature_hex":null})",
       "record: 1|u|s|nosig|false"},
      {"member order does not matter",
       R"({"mandatory":false,"sha256":"s","download_url":"u","version_available":"1"})",
       "record: 1|u|s|nosig|false"},
      {"empty signature is a present signature",
       R"({"version_available":"1","download_url":"u","sha256":"s","signature_hex":""})",
       "record: 1|u|s|sig=|false"},
      {"texts kept exactly, white space and case included",
       R"({"version_available":" V0.2.0 ","download_url":" HTTPS://X ","sha256":"AB\n"})",
       "record:  V0.2.0 | HTTPS://X |AB\n|nosig|false"},
      {"escapes decoded, non-ASCII kept",
       R"({"version_available":"\u0030.\u0032","download_url":"\u00e9\u3000","sha256":"\"\\/"})",
       "record: 0.2|\xC3\xA9\xE3\x80\x80|\"\\/|nosig|false"},
      {"unknown members skipped whatever their values",
       R"({"extra":1,"version_available":"1","n":null,"o":{"a":[1,{"mandatory":"x"}],)"
       R"("sha256":5},"download_url":"u","a":[[],[[true]]],"sha256":"s","f":1.5e300,)"
       R"("extra":"again","Mandatory":"not ours"})",
       "record: 1|u|s|nosig|false"},
      // The parser refuses numbers beyond double range; in a skipped member they are skipped
      // like any other value, and where a field's value stands they fail as before.
      {"skipped numbers beyond double range",
       R"({"x":1e99999,"version_available":"1","download_url":"u","sha256":"s",)"
       R"("y":[-1E400,{"z":1)" +
           std::string(400, '0') + R"(}],"w":1e-99999,"v":"1e99999"})",
       "record: 1|u|s|nosig|false"},
      {"reading goes on past a skipped number beyond double range", R"({"skipped":1e999})",
       "error: missing field `version_available`"},
      {"number beyond double range for a text", R"({"x":1e999,"version_available":-1e99999})",
       "error: number overflow parsing '-1e99999'"},
      // Ordinary numbers count among the number tokens too.
      {"number beyond double range after an ordinary number",
       R"({"x":5,"version_available":1e999,"download_url":"u","sha256":"s"})",
       "error: number overflow parsing '1e999'"},
      // An escaped quote does not end a string, so what follows it is no number.
      {"number text after an escaped quote",
       R"({"version_available":"0.2.0\"1e999","download_url":"u","sha256":"s"})",
       "record: 0.2.0\"1e999|u|s|nosig|false"},
      {"number beyond double range for mandatory",
       R"({"mandatory":1)" + std::string(400, '0') + "}",
       "error: number overflow parsing '1" + std::string(400, '0') + "'"},
      {"missing sha256", R"({"version_available":"1","download_url":"u"})",
       "error: missing field `sha256`"},
      {"missing fields reported in declaration order", R"({"sha256":"s"})",
       "error: missing field `version_available`"},
      {"missing download_url", R"({"version_available":"1","sha256":"s","mandatory":true})",
       "error: missing field `download_url`"},
      {"empty object", "{}", "error: missing field `version_available`"},
      {"duplicate mandatory",
       R"({"version_available":"1","download_url":"u","sha256":"s","mandatory":true,)"
       R"("mandatory":true})",
       "error: duplicate field `mandatory`"},
      {"duplicate reported before its value or a missing field is looked at",
       R"({"version_available":"1","version_available":[[[)",
       "error: duplicate field `version_available`"},
      {"duplicate null signature",
       R"({"signature_hex":null,"signature_hex":null,"version_available":"1"})",
       "error: duplicate field `signature_hex`"},
      {"number for a text", R"({"version_available":5,"download_url":"u","sha256":"s"})",
       "error: invalid type: integer `5`, expected a string"},
      {"negative number for a text", R"({"download_url":-7})",
       "error: invalid type: integer `-7`, expected a string"},
      {"float for a text", R"({"sha256":2.50})",
       "error: invalid type: floating point `2.50`, expected a string"},
      {"null for a required text", R"({"version_available":null})",
       "error: invalid type: null, expected a string"},
      {"object for a text", R"({"sha256":{}})", "error: invalid type: map, expected a string"},
      {"array for the signature", R"({"signature_hex":["ab"]})",
       "error: invalid type: sequence, expected a string"},
      {"boolean for the signature", R"({"signature_hex":false})",
       "error: invalid type: boolean `false`, expected a string"},
      {"string for mandatory", R"({"mandatory":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {"null for mandatory", R"({"mandatory":null})",
       "error: invalid type: null, expected a boolean"},
      {"number for mandatory", R"({"mandatory":1})",
       "error: invalid type: integer `1`, expected a boolean"},
      {"string in a type error is quoted and escaped", R"({"mandatory":"a\"b\u0001"})",
       "error: invalid type: string \"a\\\"b\\u0001\", expected a boolean"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.name;
}

TEST(ReadUpdateMetadata, ArrayForm) {
  const std::vector<Case> cases = {
      {"three elements", R"(["0.2.0","u","s"])", "record: 0.2.0|u|s|nosig|false"},
      {"four elements", R"(["0.2.0","u","s","sig"])", "record: 0.2.0|u|s|sig=sig|false"},
      {"four with null signature", R"(["0.2.0","u","s",null])", "record: 0.2.0|u|s|nosig|false"},
      {"five elements", R"(["0.2.0","u","s",null,true])", "record: 0.2.0|u|s|nosig|true"},
      {"empty", "[]", "error: invalid length 0, expected struct UpdateMetadata with 5 elements"},
      {"one element", R"(["0.2.0"])",
       "error: invalid length 1, expected struct UpdateMetadata with 5 elements"},
      {"two elements", R"(["0.2.0","u"])",
       "error: invalid length 2, expected struct UpdateMetadata with 5 elements"},
      {"six elements", R"(["0.2.0","u","s",null,true,1])",
       "error: invalid length: more than 5 elements, expected struct UpdateMetadata with 5 "
       "elements"},
      {"six elements, the sixth nested", R"(["0.2.0","u","s",null,true,[[]]])",
       "error: invalid length: more than 5 elements, expected struct UpdateMetadata with 5 "
       "elements"},
      {"wrong type by position", R"(["0.2.0",1,"s"])",
       "error: invalid type: integer `1`, expected a string"},
      {"null in a required position", R"([null,"u","s"])",
       "error: invalid type: null, expected a string"},
      {"nested value in a position", R"(["0.2.0","u",["s"]])",
       "error: invalid type: sequence, expected a string"},
      {"object in the mandatory position", R"(["0.2.0","u","s",null,{}])",
       "error: invalid type: map, expected a boolean"},
      {"string in the mandatory position", R"(["0.2.0","u","s","sig","yes"])",
       "error: invalid type: string \"yes\", expected a boolean"},
      {"number beyond double range in a position", R"(["0.2.0","u","s",null,1e400])",
       "error: number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.name;
}

TEST(ReadUpdateMetadata, TopLevelValues) {
  const std::vector<Case> cases = {
      {"null is no record", "null", "none"},
      {"null with white space", " \n null \t", "none"},
      {"string", R"("0.2.0")",
       "error: invalid type: string \"0.2.0\", expected struct UpdateMetadata"},
      {"number", "42", "error: invalid type: integer `42`, expected struct UpdateMetadata"},
      {"boolean", "true", "error: invalid type: boolean `true`, expected struct UpdateMetadata"},
      {"number beyond double range", "1e400", "error: number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.name;
}

// Malformed input of every kind is an error; the message texts are the parser's, so only their
// presence and that they say where the fault is are checked.
TEST(ReadUpdateMetadata, MalformedJsonIsAnError) {
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "{",
      R"({"version_available":"1")",
      R"({"version_available":"1",})",
      R"({"version_available" "1"})",
      R"(["1","u","s",])",
      R"({"version_available":"1","download_url":"u","sha256":"s"} {})",
      R"({"version_available":"1","download_url":"u","sha256":"s"}x)",
      "nul",
      R"({"version_available":"1\u00"})",
      R"({"version_available":"\ud800","download_url":"u","sha256":"s"})",  // lone surrogate
      std::string(R"({"version_available":"a)") + '\x01' + R"(b"})",        // raw control char
      R"({"skipped":1e999)",  // cut short after a number no double holds
      // A number no double holds, right after another number or a lone minus sign: read as one
      // token with it, the skipped member would be valid.
      R"({"x":[1-1E400],"version_available":"1","download_url":"u","sha256":"s"})",
      R"({"x":[--1E400],"version_available":"1","download_url":"u","sha256":"s"})",
      R"({"x":1.-1E400,"version_available":"1","download_url":"u","sha256":"s"})",
      R"({"x":0-1E400,"version_available":"1","download_url":"u","sha256":"s"})",
      "{'version_available':'1'}",
      "// comment\nnull",
  };
  for (const std::string& input : inputs) {
    const Result<std::optional<UpdateMetadata>> r = read_update_metadata(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_FALSE(r.error().message().empty()) << input;
  }
  // The parser's own message, without the library's internal tag.
  EXPECT_EQ(read("{"),
            "error: parse error at line 1, column 2: syntax error while parsing object key - "
            "unexpected end of input; expected string literal");
}

TEST(ReadUpdateMetadata, InvalidUtf8IsAnError) {
  const std::vector<std::string> inputs = {
      "{\"version_available\":\"\xFF\",\"download_url\":\"u\",\"sha256\":\"s\"}",
      "{\"version_available\":\"1\xC3\",\"download_url\":\"u\",\"sha256\":\"s\"}",     // truncated
      "{\"version_available\":\"\xC0\xAE\",\"download_url\":\"u\",\"sha256\":\"s\"}",  // overlong
      "{\"version_available\":\"\xED\xA0\x80\",\"download_url\":\"u\",\"sha256\":\"s\"}",  // surrogate
      "{\"skipped\":\"\xF4\x90\x80\x80\",\"version_available\":\"1\"}",  // above U+10FFFF
      "{\"\xE9t\xE9\":1}",                                               // Latin-1 in a key
      "\xEF\xBB\xBF\xFF",
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(read(input), "error: invalid UTF-8 in update offer") << input;
  }
}

// The parser would stop at a NUL byte as at the end of the text and read what stands before it;
// a NUL anywhere, inside a string or out, before the record or after it, is refused instead.
TEST(ReadUpdateMetadata, ANulByteAnywhereIsAnError) {
  using namespace std::string_literals;
  const std::string record = R"({"version_available":"0.2.0","download_url":"u","sha256":"s"})";
  const std::vector<std::string> inputs = {
      "null\0"s + record,
      record + "\0{\"garbage"s,
      record + "\0"s,
      "\0"s,
      R"({"version_available":"0.2.0)"s + "\0"s + R"(","download_url":"u","sha256":"s"})"s,
      "{\"version_available\":\"1\"\0}"s,
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(read(input), "error: NUL byte in update offer") << ::testing::PrintToString(input);
  }
}

// Deep nesting is refused at a fixed depth, never followed: this input would exhaust the stack of
// any reader that recursed on it.
TEST(ReadUpdateMetadata, AbsurdNestingIsAnError) {
  // As the record, an array may hold no arrays: the reader stops at the second level.
  const std::string deep_arrays(100000, '[');
  EXPECT_EQ(read(deep_arrays), "error: invalid type: sequence, expected a string");
  EXPECT_EQ(read(deep_arrays + std::string(100000, ']')),
            "error: invalid type: sequence, expected a string");

  // A skipped member may hold nested values, up to the limit.
  EXPECT_EQ(read(R"({"x":)" + deep_arrays), "error: nesting deeper than 128 levels");
  EXPECT_EQ(read(R"({"x":)" + deep_arrays + std::string(100000, ']') + "}"),
            "error: nesting deeper than 128 levels");
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  EXPECT_EQ(read(deep_objects), "error: nesting deeper than 128 levels");

  // Inside a skipped member, 127 levels under the record are accepted and 128 are not.
  auto with_skipped = [](int levels) {
    return R"({"version_available":"1","download_url":"u","sha256":"s","x":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(read(with_skipped(127)), "record: 1|u|s|nosig|false");
  EXPECT_EQ(read(with_skipped(128)), "error: nesting deeper than 128 levels");
}

}  // namespace
}  // namespace qv
