// The readers of a build's identity record: our own builds read back exactly, and malformed
// files of each format refused with the reason, whatever their headers claim.

#include "updater/build_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "updater_testing/identity_images.h"
#include "version/qv_version.h"

namespace qv {
namespace {

using identity_test::Bytes;
using identity_test::KEY;
using identity_test::note;
using identity_test::put_le;
namespace img = identity_test;

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string outcome(const Result<BuildIdentity>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  const BuildIdentity& id = r.value();
  return id.product + " " + id.platform + " " + id.version + " " + id.public_key_hex;
}

// The program and the test program that stands for a new build, as this tree built them.
TEST(BuildIdentityTest, ReadsTheRecordsOfOurOwnBuilds) {
  const std::string p = QV_PLATFORM_TEXT, key = QV_OTA_PUBLIC_KEY_HEX;
  EXPECT_EQ(outcome(read_build_identity(read_file(QV_PROGRAM_PATH))),
            "quorvalen-npu " + p + " " + QV_VERSION_TEXT + " " + key);
  EXPECT_EQ(outcome(read_build_identity(read_file(QV_E2E_NEW_BUILD))),
            "quorvalen-npu " + p + " 0.2.0 " + key);
}

const std::string GOOD_LINUX = "quorvalen-npu linux-x86_64 0.2.0 " + std::string(KEY);
const std::string GOOD_WINDOWS = "quorvalen-npu windows-x86_64 0.2.0 " + std::string(KEY);

struct Case {
  const char* name;
  std::function<Bytes()> image;
  std::string outcome;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_build_identity(c.image())), c.outcome);
  }
}

Bytes linux_note() { return note("quorvalen-npu", "linux-x86_64", "0.2.0"); }
Bytes windows_note() { return note("quorvalen-npu", "windows-x86_64", "0.2.0"); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A note of another owner, 8 bytes of name and 4 of description.
const Bytes GNU_NOTE = {4, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0, 1, 2, 3, 4};

Bytes elf_with(std::size_t offset, std::uint64_t value, std::size_t width) {
  Bytes b = img::minimal_elf(linux_note());
  put_le(b, offset, value, width);
  return b;
}

TEST(BuildIdentityTest, ReadsAndRefusesElfFiles) {
  const Bytes full = img::minimal_elf(linux_note());
  expect_cases({
      {"the smallest build", [] { return img::minimal_elf(linux_note(), Bytes(1000, 7)); },
       GOOD_LINUX},
      {"among other notes",
       [] { return img::minimal_elf(concat(concat(GNU_NOTE, linux_note()), GNU_NOTE)); },
       GOOD_LINUX},
      // A segment aligned to 8, as GNU ld makes one for .note.gnu.property: the description of
      // a note with a 4-byte name follows it without padding.
      {"in a segment aligned to 8, after a property note",
       [] {
         Bytes property = {4, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 'G', 'N', 'U', 0};
         property.resize(32, 0);
         Bytes b = img::minimal_elf(concat(property, linux_note()));
         put_le(b, img::ELF_PHDR + 48, 8, 8);
         return b;
       },
       GOOD_LINUX},
      {"truncated header", [&] { return Bytes(full.begin(), full.begin() + 63); },
       "error: truncated ELF header"},
      {"32-bit", [] { return elf_with(4, 1, 1); }, "error: not a 64-bit little-endian ELF file"},
      {"big-endian", [] { return elf_with(5, 2, 1); },
       "error: not a 64-bit little-endian ELF file"},
      {"another machine", [] { return elf_with(18, 183, 2); }, "error: not an ELF file for x86-64"},
      {"program headers past the end", [] { return elf_with(img::ELF_PHOFF, 1 << 20, 8); },
       "error: program headers lie outside the file"},
      {"program headers at an offset that overflows",
       [] { return elf_with(img::ELF_PHOFF, ~std::uint64_t{0} - 8, 8); },
       "error: program headers lie outside the file"},
      {"65535 program headers", [] { return elf_with(img::ELF_PHNUM, 0xfffe, 2); },
       "error: program headers lie outside the file"},
      {"the extended count", [] { return elf_with(img::ELF_PHNUM, 0xffff, 2); },
       "error: extended program header count"},
      {"program headers too small", [] { return elf_with(img::ELF_PHENTSIZE, 8, 2); },
       "error: program headers too small"},
      {"a note segment past the end", [] { return elf_with(img::ELF_P_FILESZ, 1 << 20, 8); },
       "error: a note segment lies outside the file"},
      {"a note segment whose end overflows",
       [] { return elf_with(img::ELF_P_OFFSET, ~std::uint64_t{0}, 8); },
       "error: a note segment lies outside the file"},
      {"a note cut short by its segment", [] { return elf_with(img::ELF_P_FILESZ, 100, 8); },
       "error: a note runs past the end of the notes"},
      {"a note header cut short", [] { return elf_with(img::ELF_P_FILESZ, 8, 8); },
       "error: a note header runs past the end of the notes"},
      {"a description size near 2^32", [] { return elf_with(img::ELF_NOTES + 4, 0xfffffffc, 4); },
       "error: a note runs past the end of the notes"},
      {"no record", [] { return img::minimal_elf(GNU_NOTE); }, "error: no identity record"},
      {"no note segment", [] { return elf_with(img::ELF_PHDR, 1, 4); },
       "error: no identity record"},
      {"two records", [] { return img::minimal_elf(concat(linux_note(), linux_note())); },
       "error: more than one identity record"},
      // The same segment listed twice shows the one record twice.
      {"one record seen through two headers",
       [] {
         Bytes b = img::minimal_elf(linux_note());
         put_le(b, img::ELF_PHNUM, 2, 2);
         Bytes table(b.begin() + img::ELF_PHDR, b.begin() + img::ELF_PHDR + 56);
         put_le(b, img::ELF_PHOFF, b.size(), 8);
         b.insert(b.end(), table.begin(), table.end());
         b.insert(b.end(), table.begin(), table.end());
         return b;
       },
       "error: more than one identity record"},
      // A segment of thousands of empty notes: refused after a bounded walk.
      {"endless empty notes", [] { return img::minimal_elf(Bytes(std::size_t{12} * 4097, 0)); },
       "error: more than 4096 notes"},
      {"a record for the other format", [] { return img::minimal_elf(windows_note()); },
       "error: an identity record for windows-x86_64 in a file for linux-x86_64"},
      {"a record in the file but outside any note segment",
       [] { return img::minimal_elf(GNU_NOTE, linux_note()); }, "error: no identity record"},
  });
}

Bytes pe_with(std::size_t offset, std::uint64_t value, std::size_t width) {
  Bytes b = img::minimal_pe(windows_note());
  put_le(b, offset, value, width);
  return b;
}

TEST(BuildIdentityTest, ReadsAndRefusesPeFiles) {
  const Bytes full = img::minimal_pe(windows_note());
  expect_cases({
      {"the smallest build", [] { return img::minimal_pe(windows_note(), Bytes(1000, 7)); },
       GOOD_WINDOWS},
      {"raw data padded to the file alignment",
       [] {
         Bytes b = img::minimal_pe(windows_note(), Bytes(512, 0));
         put_le(b, img::PE_RAW_SIZE, 512, 4);
         return b;
       },
       GOOD_WINDOWS},
      {"truncated DOS header", [&] { return Bytes(full.begin(), full.begin() + 63); },
       "error: truncated DOS header"},
      {"PE header past the end", [] { return pe_with(img::PE_LFANEW, 0xfffffff0, 4); },
       "error: the PE header lies outside the file"},
      {"no PE signature", [] { return pe_with(img::PE_HEADER, 0x4551, 4); },
       "error: no PE signature"},
      {"truncated COFF header", [&] { return Bytes(full.begin(), full.begin() + 80); },
       "error: truncated COFF header"},
      {"another machine", [] { return pe_with(img::PE_MACHINE, 0x14c, 2); },
       "error: not a PE image for x86-64"},
      {"PE32, not PE32+", [] { return pe_with(img::PE_MAGIC, 0x10b, 2); },
       "error: not a PE32+ image"},
      {"more sections than Windows loads", [] { return pe_with(img::PE_SECTIONS, 97, 2); },
       "error: more than 96 sections"},
      {"the section table past the end", [] { return pe_with(img::PE_SECTIONS, 96, 2); },
       "error: the section table lies outside the file"},
      {"an optional header size that points past the end",
       [] { return pe_with(img::PE_OPTIONAL_SIZE, 0xffff, 2); },
       "error: the section table lies outside the file"},
      {"the section's data past the end", [] { return pe_with(img::PE_RAW_OFFSET, 0xffffff00, 4); },
       "error: the section .qvid lies outside the file"},
      {"the section cut short", [] { return pe_with(img::PE_VIRTUAL_SIZE, 100, 4); },
       "error: a note runs past the end of the notes"},
      {"no section .qvid", [] { return pe_with(img::PE_SECTION + 1, 'x', 1); },
       "error: no identity record"},
      {"a longer name that begins .qvid", [] { return pe_with(img::PE_SECTION + 5, 'x', 1); },
       "error: no identity record"},
      {"two sections .qvid",
       [] {
         Bytes b = img::minimal_pe(windows_note());
         Bytes header(b.begin() + img::PE_SECTION, b.begin() + img::PE_SECTION + 40);
         b.insert(b.begin() + img::PE_SECTION + 40, header.begin(), header.end());
         put_le(b, img::PE_SECTIONS, 2, 2);
         put_le(b, img::PE_RAW_OFFSET, img::PE_DATA + 40, 4);
         put_le(b, img::PE_RAW_OFFSET + 40, img::PE_DATA + 40, 4);
         return b;
       },
       "error: more than one section .qvid"},
      {"two records in the section",
       [] { return img::minimal_pe(concat(windows_note(), windows_note())); },
       "error: more than one identity record"},
      {"a record for the other format", [] { return img::minimal_pe(linux_note()); },
       "error: an identity record for linux-x86_64 in a file for windows-x86_64"},
      {"neither format", [] { return Bytes{'#', '!', '/', 'b', 'i', 'n'}; },
       "error: not an ELF or PE file"},
  });
}

TEST(BuildIdentityTest, DecodesOnlyWellFormedRecords) {
  const auto desc = [](const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.resize(192, 0);
    return b;
  };
  const std::string key = "key=" + std::string(KEY) + "\n";
  struct Row {
    const char* name;
    Bytes description;
    std::string outcome;
  };
  const std::string bad = "error: malformed identity record: ";
  const Row rows[] = {
      {"well formed", desc("product=p\nplatform=linux-x86_64\nversion=1.2.3\n" + key),
       "p linux-x86_64 1.2.3 " + std::string(KEY)},
      {"too short", Bytes(191, 0), bad + "191 bytes, not 192"},
      {"no NUL", Bytes(192, 'a'), bad + "no NUL after the text"},
      {"bytes after the NUL",
       [&] {
         Bytes b = desc("product=p\nplatform=l\nversion=1.2.3\n" + key);
         b[191] = 1;
         return b;
       }(),
       bad + "bytes after the text's NUL"},
      {"fields out of order", desc("platform=l\nproduct=p\nversion=1.2.3\n" + key),
       bad + "line 1 is not \"product=...\""},
      {"a line without its end",
       desc("product=p\nplatform=l\nversion=1.2.3\nkey=" + std::string(KEY)),
       bad + "line 4 is not \"key=...\""},
      {"a fifth line", desc("product=p\nplatform=l\nversion=1.2.3\n" + key + "x=y\n"),
       bad + "text after the last field"},
      {"an empty product", desc("product=\nplatform=l\nversion=1.2.3\n" + key),
       bad + "the product is not a name"},
      {"a control character", desc("product=p\nplatform=l\x1b\nversion=1.2.3\n" + key),
       bad + "the platform is not a name"},
      {"a version with a prefix", desc("product=p\nplatform=l\nversion=v1.2.3\n" + key),
       bad + "the version is not MAJOR.MINOR.PATCH"},
      {"a version of two numbers", desc("product=p\nplatform=l\nversion=1.2\n" + key),
       bad + "the version is not MAJOR.MINOR.PATCH"},
      {"a short key", desc("product=p\nplatform=l\nversion=1.2.3\nkey=abc\n"),
       bad + "the key is not 64 hexadecimal digits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(outcome(decode_identity_description(r.description)), r.outcome);
  }
}

}  // namespace
}  // namespace qv
