// The update offer reader on arbitrary bytes. Beyond memory safety and bounded work on deep
// nesting: an offer that reads must be valid JSON whose values are the record's fields (checked
// against a plain DOM reading of the same text), and the record written back as an object and
// as an array must read as the same record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "updater/update_metadata.h"

namespace qv::fuzz {
namespace {

using json = nlohmann::json;

bool same_record(const UpdateMetadata& a, const UpdateMetadata& b) {
  return a.version_available == b.version_available && a.download_url == b.download_url &&
         a.sha256 == b.sha256 && a.signature_hex == b.signature_hex && a.mandatory == b.mandatory;
}

json signature_value(const UpdateMetadata& r) {
  return r.signature_hex ? json(*r.signature_hex) : json(nullptr);
}

// The record as the DOM sees the same text: the members by name, or the elements by position.
void check_against_dom(const json& dom, const UpdateMetadata& record) {
  const char* names[] = {"version_available", "download_url", "sha256", "signature_hex",
                         "mandatory"};
  const json values[] = {record.version_available, record.download_url, record.sha256,
                         signature_value(record), record.mandatory};
  if (dom.is_object()) {
    for (int i = 0; i < 5; ++i) {
      const auto member = dom.find(names[i]);
      if (member == dom.end()) {
        check(i >= 3, "the three texts are present");
        check(i == 3 ? !record.signature_hex : !record.mandatory,
              "an absent member is its default");
      } else {
        check(*member == values[i], "every field is the member's value");
      }
    }
    return;
  }
  check(dom.is_array() && dom.size() >= 3 && dom.size() <= 5, "an array of three to five");
  for (std::size_t i = 0; i < 5; ++i) {
    if (i < dom.size()) {
      check(dom[i] == values[i], "every field is the element at its position");
    } else {
      check(i == 3 ? !record.signature_hex : !record.mandatory, "a missing element is its default");
    }
  }
}

void check_reads_back(const UpdateMetadata& record) {
  const json object = {{"version_available", record.version_available},
                       {"download_url", record.download_url},
                       {"sha256", record.sha256},
                       {"signature_hex", signature_value(record)},
                       {"mandatory", record.mandatory}};
  const json array = {record.version_available, record.download_url, record.sha256,
                      signature_value(record), record.mandatory};
  for (const json& form : {object, array}) {
    const auto again = read_update_metadata(form.dump());
    check(again.ok() && again.value().has_value() && same_record(*again.value(), record),
          "the record written back reads as the same record");
  }
}

// The text with every number that the DOM refuses as beyond double range replaced by a "0" and
// spaces, so that the DOM can read what the offer reader skips. The parser itself finds them,
// one parse per such number: a reference independent of the reader's own scan.
std::string without_overflowing_numbers(std::string text) {
  struct Finder {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool key(json::string_t&) { return true; }
    bool parse_error(std::size_t end, const std::string& token, const json::exception& e) {
      if (e.id == 406) overflow = {end - token.size(), token.size()};  // number overflow
      return false;
    }
    std::optional<std::pair<std::size_t, std::size_t>> overflow;  // start and length
  };
  for (;;) {
    Finder finder;
    json::sax_parse(text, &finder);
    if (!finder.overflow) return text;
    const auto [start, length] = *finder.overflow;
    text.replace(start, length, "0" + std::string(length - 1, ' '));
  }
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using namespace qv::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = read_update_metadata(text);
  if (!read.ok()) {
    check(!read.error().message().empty(), "a refusal says why");
    return 0;
  }
  const json dom = json::parse(without_overflowing_numbers(std::string(text)), nullptr,
                               /*allow_exceptions=*/false);
  check(!dom.is_discarded(), "an offer that reads is valid JSON");
  if (!read.value()) {
    check(dom.is_null(), "no record only for a JSON null");
    return 0;
  }
  check_against_dom(dom, *read.value());
  check_reads_back(*read.value());
  return 0;
}
