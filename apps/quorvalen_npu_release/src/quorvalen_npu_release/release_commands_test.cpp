// The four commands in process, against files in a temporary directory: round trips, every
// refusal of sign, and what verify answers for tampered and edited offers.

#include "quorvalen_npu_release/release_commands.h"
#include "quorvalen_npu_release/signing_key.h"
#include "testing/capturing_sink.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/hex.h"
#include "platform/crypto_hash.h"
#include "platform/file_system.h"
#include "testing/failing_file_system.h"
#include "testing/fifo.h"
#include "testing/temp_dir.h"
#include "updater/download.h"
#include "updater/ed25519.h"
#include "updater/update_metadata.h"
#include "updater_testing/identity_images.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::CapturingSink;
using testing::read_all;
using testing::write_all;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_hex(const std::string& data) {
  return encode_hex_lower(sha256(bytes_of(data)).value());
}

// What one command left: its output lines, its error report ("" on success) and its notes.
struct Outcome {
  std::vector<std::string> out;
  std::string error;
  std::vector<std::string> notes;
};

// A terminal that gives the answers it was handed, in order, and records what it was asked;
// with no answer left it fails as a process without a terminal does.
class FakeTerminal : public PassPhraseTerminal {
 public:
  explicit FakeTerminal(std::vector<std::string> answers = {}) : answers_(std::move(answers)) {}
  Result<PassPhrase> ask(std::string_view prompt) override {
    prompts_.emplace_back(prompt);
    if (answers_.empty()) return Error("no terminal");
    const std::string answer = answers_.front();
    answers_.erase(answers_.begin());
    return PassPhrase::of(answer);
  }
  const std::vector<std::string>& prompts() const { return prompts_; }

 private:
  std::vector<std::string> answers_;
  std::vector<std::string> prompts_;
};

Outcome run(ReleaseCommand::Variant command, PassPhraseTerminal& terminal,
            FileSystem& fs = real_file_system()) {
  CapturingSink out;
  CapturingSink notes;
  const Result<void> r =
      run_release_command(ReleaseCommand{std::move(command)}, {out, notes, terminal, fs});
  return {out.lines(), r.ok() ? "" : r.error().report(), notes.lines()};
}

Outcome run(ReleaseCommand::Variant command) {
  FakeTerminal none;
  return run(std::move(command), none);
}

// A key written by OpenSSL itself (any type, optionally encrypted), for the refusals.
void write_openssl_key(const fs::path& path, const char* type, const char* pass = nullptr) {
  EVP_PKEY* key = type == std::string("EC") ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  const EVP_CIPHER* cipher = pass != nullptr ? EVP_aes_256_cbc() : nullptr;
  ASSERT_EQ(
      PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, nullptr, 0, nullptr, const_cast<char*>(pass)),
      1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  write_all(path, std::string(data, static_cast<std::size_t>(n)));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  BIO_free(bio);
  EVP_PKEY_free(key);
}

bool openssl_verifies(const std::string& public_key_hex, const std::string& message,
                      const std::string& signature_hex) {
  const std::vector<std::uint8_t> pub = decode_hex(public_key_hex).value();
  const std::vector<std::uint8_t> sig = decode_hex(signature_hex).value();
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig.data(), sig.size(), bytes_of(message).data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The smallest x86-64 ELF build whose identity record names `version` of `product` and trusts
// `key`, followed by a few thousand bytes.
std::string build_of(const std::string& version, const std::string& key,
                     const std::string& product = "quorvalen-npu") {
  const identity_test::Bytes b = identity_test::minimal_elf(
      identity_test::note(product, "linux-x86_64", version, key), identity_test::Bytes(4000, 0x5a));
  return std::string(b.begin(), b.end());
}

// A directory with a key made by keygen and a build of 0.2.0 that trusts it.
class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome made = run(ReleaseCommand::Keygen{.out = key_path()});
    ASSERT_EQ(made.error, "");
    ASSERT_EQ(made.out.size(), 1u);
    public_key_ = made.out[0];
    build_ = build_of("0.2.0", public_key_);
    write_all(dir_.path() / "build", build_);
  }

  std::string path(const std::string& name) const { return path_display(dir_.path() / name); }
  std::string key_path() const { return path("key.pem"); }

  ReleaseCommand::Sign sign_command() const {
    ReleaseCommand::Sign s;
    s.key = key_path();
    s.version = "0.2.0";
    s.url = "https://updates.example/quorvalen-npu-0.2.0";
    s.build = path("build");
    return s;
  }

  // sign's offer text, or fails the test.
  std::string signed_offer(const ReleaseCommand::Sign& s) const {
    const Outcome o = run(s);
    EXPECT_EQ(o.error, "");
    return o.out.empty() ? "" : o.out[0];
  }

  // verify's error report for `offer` and `build` ("" when it accepts).
  std::string verify(const std::string& offer, const std::string& build,
                     std::optional<std::string> current = std::nullopt) const {
    write_all(dir_.path() / "offer.json", offer);
    write_all(dir_.path() / "checked", build);
    const Outcome o = run(ReleaseCommand::Verify{public_key_, std::move(current),
                                                 path("offer.json"), path("checked")});
    EXPECT_EQ(o.out.size(), o.error.empty() ? 5u : 0u) << o.error;
    return o.error;
  }

  testing::TempDir dir_{"qv_release"};
  std::string public_key_;
  std::string build_;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(Release, KeygenSignAndVerifyRoundTrip) {
  const fs::path key = dir_.path() / "key.pem";
  EXPECT_EQ(real_file_system().metadata(key).value().mode, 0600u);
  EXPECT_TRUE(read_all(key).starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8 PEM";
  EXPECT_EQ(public_key_.size(), 64u);
  EXPECT_EQ(public_key_, encode_hex_lower(decode_hex(public_key_).value())) << "lowercase hex";
  EXPECT_EQ(run(ReleaseCommand::PublicKey{.key = key_path()}).out,
            std::vector<std::string>{public_key_});

  ReleaseCommand::Sign s = sign_command();
  s.mandatory = true;
  s.version.reset();  // the build says which version it is
  const Outcome signed_once = run(s);
  ASSERT_EQ(signed_once.error, "");
  ASSERT_EQ(signed_once.out.size(), 1u);
  const std::string offer = signed_once.out[0];
  // What was signed, said before the offer (on standard error in the tool).
  EXPECT_EQ(signed_once.notes,
            std::vector<std::string>{"Signing quorvalen-npu 0.2.0 for linux-x86_64 (" +
                                     std::to_string(build_.size()) +
                                     " bytes), which trusts the key " + public_key_});
  // The five members in declaration order.
  EXPECT_LT(offer.find("\"version_available\""), offer.find("\"download_url\""));
  EXPECT_LT(offer.find("\"download_url\""), offer.find("\"sha256\""));
  EXPECT_LT(offer.find("\"sha256\""), offer.find("\"signature_hex\""));
  EXPECT_LT(offer.find("\"signature_hex\""), offer.find("\"mandatory\""));

  const UpdateMetadata record = read_update_metadata(offer).value().value();
  EXPECT_EQ(record.version_available, "0.2.0");
  EXPECT_EQ(record.download_url, "https://updates.example/quorvalen-npu-0.2.0");
  EXPECT_EQ(record.sha256, sha256_hex(build_));
  ASSERT_TRUE(record.signature_hex.has_value());
  EXPECT_TRUE(record.mandatory);
  EXPECT_TRUE(
      verify_ed25519_signature(public_key_, bytes_of(record.sha256), *record.signature_hex).ok());
  EXPECT_TRUE(openssl_verifies(public_key_, record.sha256, *record.signature_hex));
  EXPECT_TRUE(verify_build(record, bytes_of(build_), public_key_).ok());

  write_all(dir_.path() / "offer.json", offer);
  EXPECT_EQ(
      run(ReleaseCommand::Verify{public_key_, "0.1.0", path("offer.json"), path("build")}).out,
      (std::vector<std::string>{"Product: quorvalen-npu", "Platform: linux-x86_64",
                                "Version: 0.2.0", "Trusted key: " + public_key_,
                                "Verified: installed copies with this key accept v0.2.0 (" +
                                    std::to_string(build_.size()) +
                                    " bytes) from https://updates.example/quorvalen-npu-0.2.0"}));
  EXPECT_EQ(run(ReleaseCommand::Inspect{path("build")}).out,
            (std::vector<std::string>{"Product: quorvalen-npu", "Platform: linux-x86_64",
                                      "Version: 0.2.0", "Trusted key: " + public_key_}));
}

TEST_F(Release, KeygenNeverOverwritesAndWritesMode0600WhateverTheUmask) {
  const std::string before = read_all(dir_.path() / "key.pem");
  const Outcome again = run(ReleaseCommand::Keygen{.out = key_path()});
  EXPECT_EQ(again.error, "'" + key_path() + "' already exists: keygen never overwrites a file");
  EXPECT_TRUE(again.out.empty());
  EXPECT_EQ(read_all(dir_.path() / "key.pem"), before);

  fs::create_symlink(dir_.path() / "elsewhere", dir_.path() / "dangling");
  EXPECT_EQ(run(ReleaseCommand::Keygen{.out = path("dangling")}).error,
            "Cannot write the key file '" + path("dangling") +
                "'\n\nCaused by:\n    File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere"));

  // No umask widens the mode, and none narrows it (0277 leaves the owner read only).
  for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
    const std::string name = "umask" + std::to_string(mask) + ".pem";
    const mode_t old_mask = umask(mask);
    const Outcome made = run(ReleaseCommand::Keygen{.out = path(name)});
    umask(old_mask);
    EXPECT_EQ(made.error, "") << name;
    EXPECT_EQ(real_file_system().metadata(dir_.path() / name).value().mode, 0600u) << name;
    EXPECT_NE(made.out, std::vector<std::string>{public_key_}) << "a fresh key each time";
  }
}

TEST_F(Release, SignRefusesAndPrintsNoOffer) {
  write_all(dir_.path() / "open.pem", read_all(dir_.path() / "key.pem"));
  fs::permissions(dir_.path() / "open.pem", fs::perms::owner_read | fs::perms::group_read);
  write_all(dir_.path() / "writable.pem", read_all(dir_.path() / "key.pem"));
  fs::permissions(dir_.path() / "writable.pem", fs::perms::owner_read | fs::perms::others_write);
  write_openssl_key(dir_.path() / "ed448.pem", "ED448");
  write_openssl_key(dir_.path() / "ec.pem", "EC");
  write_openssl_key(dir_.path() / "encrypted.pem", "ED25519", "pass phrase");
  const std::string pem = read_all(dir_.path() / "key.pem");
  const std::pair<const char*, std::string> key_files[] = {
      {"garbage.pem", "not a key"},
      {"preamble.pem", "Signing key of the 0.2 line\n" + pem},
      {"trailing.pem", pem + "\n\t\nx"},
      {"two.pem", pem + read_all(dir_.path() / "ed448.pem")},
      {"cut.pem", pem.substr(0, pem.find("-----END"))},
      {"hollow.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const auto& [name, text] : key_files) {
    write_all(dir_.path() / name, text);
    fs::permissions(dir_.path() / name, fs::perms::owner_read);
  }
  write_all(dir_.path() / "empty", "");
  fs::create_directory(dir_.path() / "keys.d");
  const std::string not_a_build_version =
      "' is not a version that a build can carry: MAJOR.MINOR.PATCH, three decimal numbers from 0 "
      "to 65535 without leading zeros (the form of QV_VERSION)";
  write_all(dir_.path() / "script.sh", "#!/bin/sh\necho 0.2.0\n");
  write_all(dir_.path() / "no-record", read_all(real_file_system().executable_path().value()));
  // The build cut short inside its loadable bytes, and made debug-only as `objcopy
  // --only-keep-debug` makes a file: its loadable segment keeps no bytes in the file.
  write_all(dir_.path() / "cut", build_.substr(0, 300));
  write_all(dir_.path() / "debug-only", build_.substr(0, identity_test::ELF_LOAD + 32) +
                                            std::string(8, '\0') +
                                            build_.substr(identity_test::ELF_LOAD + 40));
  write_all(dir_.path() / "zero", build_of("0.0.0", public_key_));
  write_all(dir_.path() / "tool", build_of("0.2.0", public_key_, "quorvalen-npu-release"));
  const std::string other_key(64, 'b');
  write_all(dir_.path() / "other-key", build_of("0.2.0", other_key));
  // The example key of the release walkthrough, whose private half no one holds in secret.
  const std::string example_key =
      "d713e51b3b7135db7ba84adf4e5d5ada70223a444f2b38d11d19c942da15c3cf";
  write_all(dir_.path() / "example-key", build_of("0.2.0", example_key));
  // The same key as a record may spell it, in capitals.
  const std::string example_key_upper =
      "D713E51B3B7135DB7BA84ADF4E5D5ADA70223A444F2B38D11D19C942DA15C3CF";
  write_all(dir_.path() / "example-key-upper", build_of("0.2.0", example_key_upper));
  write_all(dir_.path() / "huge", "");
  fs::resize_file(dir_.path() / "huge", MAX_DOWNLOAD_BYTES + 1);  // sparse: nothing is written
  const std::string too_open =
      " are too open: a private key must be accessible to its owner only (chmod 600)";
  auto key_error = [&](const std::string& file, const std::string& cause) {
    return "Cannot use the key file '" + path(file) + "'\n\nCaused by:\n    " + cause;
  };
  struct Case {
    const char* name;
    void (*edit)(ReleaseCommand::Sign&, const std::string& dir);
    std::string expected;
  };
  const Case cases[] = {
      {"group-readable key", [](auto& s, auto& d) { s.key = d + "/open.pem"; },
       key_error("open.pem", "permissions 0440" + too_open)},
      {"other-writable key", [](auto& s, auto& d) { s.key = d + "/writable.pem"; },
       key_error("writable.pem", "permissions 0402" + too_open)},
      {"Ed448 key", [](auto& s, auto& d) { s.key = d + "/ed448.pem"; },
       key_error("ed448.pem", "not an Ed25519 private key but ED448 key")},
      {"EC key", [](auto& s, auto& d) { s.key = d + "/ec.pem"; },
       key_error("ec.pem", "not an Ed25519 private key but EC key")},
      {"missing key", [](auto& s, auto& d) { s.key = d + "/none.pem"; },
       key_error("none.pem", "No such file or directory (os error 2)")},
      {"wrong expected key", [](auto& s, auto&) { s.expect_public_key = std::string(64, 'a'); },
       "The key in '" + key_path() + "' has the public key " + public_key_ + ", not the expected " +
           std::string(64, 'a') + ": nothing signed"},
      {"plain http elsewhere", [](auto& s, auto&) { s.url = "http://updates.example/b"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
       "http://updates.example/b"},
      {"loopback userinfo", [](auto& s, auto&) { s.url = "http://localhost@evil.example/b"; },
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
       "http://localhost@evil.example/b"},
      {"only zeros",
       [](auto& s, auto& d) {
         s.version.reset();
         s.build = d + "/zero";
       },
       "Version '0.0.0' reads as no version number above 0 under the updater's version rule: no "
       "installed copy would ever take it"},
      {"not newer than current", [](auto& s, auto&) { s.current = "0.2.0"; },
       "Available version '0.2.0' is not newer than current '0.2.0'"},
      {"garbage as current", [](auto& s, auto&) { s.current = "garbage"; },
       "--current 'garbage" + not_a_build_version},
      {"control characters in the version", [](auto& s, auto&) { s.version = "0.2.0\n\x1b[2J"; },
       "--version '0.2.0\\n\\u{1b}[2J" + not_a_build_version},
      {"a right-to-left override in the version",
       [](auto& s, auto&) { s.version = "0.2.0\xE2\x80\xAE"; },
       "--version '0.2.0\\u{202e}" + not_a_build_version},
      {"no host", [](auto& s, auto&) { s.url = "https://"; },
       "--url 'https://' is not a URL to publish: it has no host"},
      {"a port and no host", [](auto& s, auto&) { s.url = "https://:443/b"; },
       "--url 'https://:443/b' is not a URL to publish: it has no host"},
      {"user information", [](auto& s, auto&) { s.url = "https://user:secret@updates.example/b"; },
       "--url 'https://user:secret@updates.example/b' is not a URL to publish: it carries user "
       "information before '@', which the offer would show to every installed copy"},
      {"a space", [](auto& s, auto&) { s.url = "https://updates.example/a b"; },
       "--url 'https://updates.example/a b' is not a URL to publish: it holds a space or a "
       "control character"},
      {"a line feed", [](auto& s, auto&) { s.url = "https://updates.example/b\n"; },
       "--url 'https://updates.example/b\\n' is not a URL to publish: it holds a space or a "
       "control character"},
      {"a character beyond ASCII",
       [](auto& s, auto&) {
         s.url =
             "https://updates.example/\xE2\x80\xAE"
             "exe.b";
       },
       "--url 'https://updates.example/\\u{202e}exe.b' is not a URL to publish: it holds "
       "'\\u{202e}', which a URL carries only percent-encoded"},
      {"a DEL", [](auto& s, auto&) { s.url = "https://updates.example/b\x7f"; },
       "--url 'https://updates.example/b\\u{7f}' is not a URL to publish: it holds a space or a "
       "control character"},
      {"a broken percent-encoding", [](auto& s, auto&) { s.url = "https://updates.example/%2"; },
       "--url 'https://updates.example/%2' is not a URL to publish: a '%' that two hexadecimal "
       "digits do not follow"},
      {"a percent-encoding whose second digit is no hexadecimal one",
       [](auto& s, auto&) { s.url = "https://updates.example/%4g"; },
       "--url 'https://updates.example/%4g' is not a URL to publish: a '%' that two hexadecimal "
       "digits do not follow"},
      {"port 65536", [](auto& s, auto&) { s.url = "https://updates.example:65536/b"; },
       "--url 'https://updates.example:65536/b' is not a URL to publish: its port '65536' is not "
       "a number from 1 to 65535"},
      {"an empty IP literal", [](auto& s, auto&) { s.url = "https://[]/"; },
       "--url 'https://[]/' is not a URL to publish: it has no host"},
      {"port 0", [](auto& s, auto&) { s.url = "https://updates.example:0/b"; },
       "--url 'https://updates.example:0/b' is not a URL to publish: its port '0' is not a "
       "number from 1 to 65535"},
      {"an empty port", [](auto& s, auto&) { s.url = "https://updates.example:/b"; },
       "--url 'https://updates.example:/b' is not a URL to publish: its port '' is not a number "
       "from 1 to 65535"},
      {"an unclosed IP literal", [](auto& s, auto&) { s.url = "https://[::1/b"; },
       "--url 'https://[::1/b' is not a URL to publish: its host has no closing ']'"},
      {"a host that is no IPv6 literal", [](auto& s, auto&) { s.url = "https://[zz]/b"; },
       "--url 'https://[zz]/b' is not a URL to publish: its host '[zz]' is not a well-formed "
       "IPv6 address"},
      {"two '::' in an IPv6 literal", [](auto& s, auto&) { s.url = "https://[1::2::3]/b"; },
       "--url 'https://[1::2::3]/b' is not a URL to publish: its host '[1::2::3]' is not a "
       "well-formed IPv6 address"},
      {"a host of one dot", [](auto& s, auto&) { s.url = "https://./b"; },
       "--url 'https://./b' is not a URL to publish: its host '.' is neither a host name "
       "(letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"a label beginning with '-'", [](auto& s, auto&) { s.url = "https://-a.example/b"; },
       "--url 'https://-a.example/b' is not a URL to publish: its host '-a.example' is neither a "
       "host name (letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"an IPv4 number above 255", [](auto& s, auto&) { s.url = "https://256.1.1.1/b"; },
       "--url 'https://256.1.1.1/b' is not a URL to publish: its host '256.1.1.1' is neither a "
       "host name (letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"a NUL escaped in the host", [](auto& s, auto&) { s.url = "https://example.com%00.evil/b"; },
       "--url 'https://example.com%00.evil/b' is not a URL to publish: its host holds a "
       "percent-escape, which hides what the host is"},
      {"a slash escaped in the host",
       [](auto& s, auto&) { s.url = "https://evil.example%2f.good.example/b"; },
       "--url 'https://evil.example%2f.good.example/b' is not a URL to publish: its host holds "
       "a percent-escape, which hides what the host is"},
      {"two '#'", [](auto& s, auto&) { s.url = "https://h/b#a#b"; },
       "--url 'https://h/b#a#b' is not a URL to publish: it holds more than one '#'"},
      {"brackets in the path", [](auto& s, auto&) { s.url = "https://updates.example/[b]"; },
       "--url 'https://updates.example/[b]' is not a URL to publish: it holds '[' or ']' outside "
       "its host"},
      {"a directory as the key", [](auto& s, auto& d) { s.key = d + "/keys.d"; },
       key_error("keys.d", "Is a directory (os error 21)")},
      // Regular, of size 0, and yet it has bytes to read: the read must not stop at the size.
      {"a build that changes while it is read",
       [](auto& s, auto&) { s.build = "/proc/self/status"; },
       "Cannot read the build '/proc/self/status'\n\nCaused by:\n    the file changed while it was "
       "read"},
      {"empty build", [](auto& s, auto& d) { s.build = d + "/empty"; },
       "'" + path("empty") +
           "' is empty: installed copies would replace themselves with an empty "
           "file"},
      // The build is judged before the key is opened: nothing is asked for an encrypted key.
      {"empty build and an encrypted key",
       [](auto& s, auto& d) {
         s.build = d + "/empty";
         s.key = d + "/encrypted.pem";
       },
       "'" + path("empty") +
           "' is empty: installed copies would replace themselves with an empty "
           "file"},
      {"garbage key", [](auto& s, auto& d) { s.key = d + "/garbage.pem"; },
       key_error("garbage.pem",
                 "not a PKCS#8 PEM private key: the file does not begin with -----BEGIN PRIVATE "
                 "KEY----- or -----BEGIN ENCRYPTED PRIVATE KEY-----")},
      {"text before the key", [](auto& s, auto& d) { s.key = d + "/preamble.pem"; },
       key_error("preamble.pem",
                 "not a PKCS#8 PEM private key: the file does not begin with -----BEGIN PRIVATE "
                 "KEY----- or -----BEGIN ENCRYPTED PRIVATE KEY-----")},
      {"text after the key", [](auto& s, auto& d) { s.key = d + "/trailing.pem"; },
       key_error("trailing.pem",
                 "text after the key's END line: a key file holds the key and nothing else")},
      {"two keys", [](auto& s, auto& d) { s.key = d + "/two.pem"; },
       key_error("two.pem", "more than one PEM block: a key file holds exactly one key")},
      {"encrypted key and no terminal", [](auto& s, auto& d) { s.key = d + "/encrypted.pem"; },
       key_error("encrypted.pem", "no terminal")},
      {"no END line", [](auto& s, auto& d) { s.key = d + "/cut.pem"; },
       key_error("cut.pem", "not a PKCS#8 PEM private key: no -----END PRIVATE KEY----- line")},
      {"not an executable", [](auto& s, auto& d) { s.build = d + "/script.sh"; },
       "'" + path("script.sh") +
           "' is not an x86-64 executable (ELF or PE32+): it is not an executable: no ELF or PE "
           "header"},
      {"a cut-short build", [](auto& s, auto& d) { s.build = d + "/cut"; },
       "'" + path("cut") +
           "' is not an x86-64 executable (ELF or PE32+): it is a cut-short or debug-only file: "
           "loadable segment 1 lies past the end of the file"},
      {"a debug-only build", [](auto& s, auto& d) { s.build = d + "/debug-only"; },
       "'" + path("debug-only") +
           "' is not an x86-64 executable (ELF or PE32+): it is a debug-only or cut-short file: "
           "its entry point lies outside the executable bytes that the file holds"},
      {"an executable without an identity record",
       [](auto& s, auto& d) { s.build = d + "/no-record"; },
       "'" + path("no-record") +
           "' carries no identity record that installed copies can read\n\nCaused by:\n    no "
           "identity record"},
      {"a build of another product", [](auto& s, auto& d) { s.build = d + "/tool"; },
       "'" + path("tool") +
           "' is a build of quorvalen-npu-release, not of quorvalen-npu: no installed copy "
           "would take it"},
      {"a version other than the build's", [](auto& s, auto&) { s.version = "0.3.0"; },
       "--version '0.3.0' is not the version that '" + path("build") +
           "' says it is (0.2.0): nothing signed"},
      {"a build that trusts another key", [](auto& s, auto& d) { s.build = d + "/other-key"; },
       "'" + path("other-key") + "' trusts the key " + other_key + ", not the signing key " +
           public_key_ +
           ": installed copies would take it and then refuse every later offer signed with this "
           "key; --key-transition signs it all the same, for a move to that key"},
      {"a key transition to the signing key itself",
       [](auto& s, auto& d) {
         s.key_transition = true;
         s.new_key = d + "/key.pem";
       },
       "--key-transition, but '" + path("build") + "' trusts the signing key " + public_key_ +
           " itself: it is not a build that moves to a new key"},
      {"a key transition without the new key",
       [](auto& s, auto& d) {
         s.build = d + "/other-key";
         s.key_transition = true;
       },
       "--key-transition needs --new-key, the private key whose public key '" + path("other-key") +
           "' trusts: a move to a key that no one is shown to hold strands the fleet"},
      {"a key transition to a new key that the build does not trust",
       [](auto& s, auto& d) {
         s.build = d + "/other-key";
         s.key_transition = true;
         s.new_key = d + "/key.pem";
       },
       "The new key in '" + key_path() + "' has the public key " + public_key_ + ", not the key " +
           other_key + " that '" + path("other-key") + "' trusts: nothing signed"},
      {"a key transition to the docs' example key",
       [](auto& s, auto& d) {
         s.build = d + "/example-key";
         s.key_transition = true;
         s.new_key = d + "/key.pem";
       },
       "'" + path("example-key") + "' trusts the key " + example_key +
           ", a key this project publishes (cmake/published_keys.txt): its private half is no "
           "one's secret, and a fleet moved to it could never be updated safely again"},
      {"a key transition to the docs' example key in capitals",
       [](auto& s, auto& d) {
         s.build = d + "/example-key-upper";
         s.key_transition = true;
         s.new_key = d + "/key.pem";
       },
       "'" + path("example-key-upper") + "' trusts the key " + example_key_upper +
           ", a key this project publishes (cmake/published_keys.txt): its private half is no "
           "one's secret, and a fleet moved to it could never be updated safely again"},
      {"--new-key without --key-transition", [](auto& s, auto& d) { s.new_key = d + "/key.pem"; },
       "--new-key is for --key-transition: a build that trusts the signing key needs no other "
       "key"},
      {"--new-passphrase-file without --new-key",
       [](auto& s, auto& d) { s.new_passphrase_file = d + "/empty"; },
       "--new-passphrase-file is for --new-key, which is not given"},
      {"a leading zero in an IPv4 number", [](auto& s, auto&) { s.url = "https://01.2.3.4/b"; },
       "--url 'https://01.2.3.4/b' is not a URL to publish: its host '01.2.3.4' is neither a "
       "host name (letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"three dotted numbers", [](auto& s, auto&) { s.url = "https://1.2.3/b"; },
       "--url 'https://1.2.3/b' is not a URL to publish: its host '1.2.3' is neither a host name "
       "(letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"'::' and eight groups", [](auto& s, auto&) { s.url = "https://[1:2:3:4::5:6:7:8]/b"; },
       "--url 'https://[1:2:3:4::5:6:7:8]/b' is not a URL to publish: its host "
       "'[1:2:3:4::5:6:7:8]' is not a well-formed IPv6 address"},
      {"a label ending in '-'", [](auto& s, auto&) { s.url = "https://a-.example/b"; },
       "--url 'https://a-.example/b' is not a URL to publish: its host 'a-.example' is neither a "
       "host name (letters, digits and '-' in labels between dots) nor an IPv4 address"},
      // Read number by number into four places: a fifth must end the reading before it lands.
      {"five dotted numbers", [](auto& s, auto&) { s.url = "https://1.2.3.4.5/b"; },
       "--url 'https://1.2.3.4.5/b' is not a URL to publish: its host '1.2.3.4.5' is neither a "
       "host name (letters, digits and '-' in labels between dots) nor an IPv4 address"},
      {"too large", [](auto& s, auto& d) { s.build = d + "/huge"; },
       "'" + path("huge") +
           "' is 157286401 bytes, more than the 157286400 bytes (MAX_DOWNLOAD_BYTES) that "
           "installed copies download"},
      {"missing build", [](auto& s, auto& d) { s.build = d + "/none"; },
       "Cannot read the build '" + path("none") +
           "'\n\nCaused by:\n    No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    ReleaseCommand::Sign s = sign_command();
    c.edit(s, path_display(dir_.path()));
    const Outcome o = run(s);
    EXPECT_EQ(o.error, c.expected) << c.name;
    EXPECT_TRUE(o.out.empty()) << c.name;
    EXPECT_TRUE(o.notes.empty()) << c.name;
  }

  // Hosts that no installed copy elsewhere reaches, refused unless for a local test.
  const std::pair<const char*, const char*> local_hosts[] = {
      {"http://127.0.0.1:8080/b", "127.0.0.1"},
      {"http://localhost/b", "localhost"},
      {"https://127.1.2.3/b", "127.1.2.3"},
      {"https://LocalHost./b", "LocalHost."},
      {"https://updates.localhost/b", "updates.localhost"},
      {"https://0.0.0.0/b", "0.0.0.0"},
      {"https://169.254.169.254/b", "169.254.169.254"},
      {"https://[::1]/b", "[::1]"},
      {"https://[0:0:0:0:0:0:0:1]/b", "[0:0:0:0:0:0:0:1]"},
      {"https://[::]/b", "[::]"},
      {"https://[fe80::1]/b", "[fe80::1]"},
      {"https://[febf::1]/b", "[febf::1]"},
      {"https://[::ffff:127.0.0.1]/b", "[::ffff:127.0.0.1]"},
  };
  for (const auto& [url, host] : local_hosts) {
    ReleaseCommand::Sign s = sign_command();
    s.url = url;
    EXPECT_EQ(run(s).error,
              "--url '" + std::string(url) + "' is not a URL to publish: its host '" + host +
                  "' is this machine, no machine or a link-local address, which no installed copy "
                  "elsewhere reaches (--local-test allows it, for a test on this machine)");
    s.local_test = true;
    const Outcome local = run(s);
    EXPECT_EQ(local.error, "") << url;
    EXPECT_EQ(local.out.size(), 1u) << url;
  }

  // A well-framed block that OpenSSL cannot read gives OpenSSL's reason as the cause.
  ReleaseCommand::Sign hollow = sign_command();
  hollow.key = path("hollow.pem");
  const Outcome unread = run(hollow);
  EXPECT_TRUE(unread.error.starts_with(key_error("hollow.pem",
                                                 "0: not a PEM private key that "
                                                 "OpenSSL reads\n    1: error:")))
      << unread.error;
  EXPECT_TRUE(unread.out.empty());

  // Versions that installed copies would compare but that no build carries.
  for (const char* version : {"v0.2.0", "0.2.0-beta", "70000.0.0", "0.65536.0", "00.2.0", "+0.2.0",
                              "0.2", "0.2.0.1", "0..2", " 0.2.0", ""}) {
    ReleaseCommand::Sign s = sign_command();
    s.version = version;
    const Outcome o = run(s);
    EXPECT_EQ(o.error, "--version '" + std::string(version) + not_a_build_version);
    EXPECT_TRUE(o.out.empty()) << version;
  }
}

// A device in place of the key is refused by the tool's own check, not left to OpenSSL to fail
// on what it reads; mode 0600 passes the permission check, so that only the file type refuses it.
// A key file is read whole into a buffer of 16 KiB: one of exactly that size (the key and blank
// lines) is read, one byte more is refused before reading.
TEST_F(Release, AKeyFileFillsTheReadBufferAndNoMore) {
  const std::string pem = read_all(dir_.path() / "key.pem");
  for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    const std::string name = "padded" + std::to_string(size) + ".pem";
    write_all(dir_.path() / name, pem + std::string(size - pem.size(), '\n'));
    fs::permissions(dir_.path() / name, fs::perms::owner_read);
    const Outcome o = run(ReleaseCommand::PublicKey{.key = path(name)});
    EXPECT_EQ(o.error, size == 16384 ? ""
                                     : "Cannot use the key file '" + path(name) +
                                           "'\n\nCaused by:\n    file too large (16385 bytes)");
    EXPECT_EQ(o.out,
              size == 16384 ? std::vector<std::string>{public_key_} : std::vector<std::string>{});
  }
}

TEST_F(Release, SignRefusesADeviceAsTheKey) {
  const fs::path device = dir_.path() / "null";
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod needs CAP_MKNOD, which this process lacks";
  }
  ReleaseCommand::Sign s = sign_command();
  s.key = path("null");
  const Outcome o = run(s);
  EXPECT_EQ(o.error,
            "Cannot use the key file '" + path("null") + "'\n\nCaused by:\n    not a regular file");
  EXPECT_TRUE(o.out.empty());
}

// The largest build that installed copies download is offered (sparse past the build's own
// bytes: nothing more is written).
TEST_F(Release, SignOffersABuildOfExactlyTheDownloadLimit) {
  write_all(dir_.path() / "largest", build_);
  fs::resize_file(dir_.path() / "largest", MAX_DOWNLOAD_BYTES);
  ReleaseCommand::Sign s = sign_command();
  s.build = path("largest");
  const std::string offer = signed_offer(s);
  ASSERT_NE(offer, "");
  std::string largest = build_;
  largest.resize(MAX_DOWNLOAD_BYTES, '\0');
  EXPECT_EQ(read_update_metadata(offer).value().value().sha256, sha256_hex(largest));
}

// The edges of what sign takes: the largest and smallest build versions, an IP literal with a
// port, percent-encodings, a query and a fragment, loopback over plain http.
TEST_F(Release, SignTakesTheEdgesOfWellFormedVersionsAndUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"65535.65535.65535", "https://[2001:db8::1]:8443/quorvalen-npu"},
      {"0.0.1", "https://updates.example:443/a%20b/c%2Fd?x=1&y=%C3%A9#top"},
      {"10.0.0", "HTTPS://updates.example:8443/b"},
      {"0.1.0", "https://xn--bcher-kva.example"},
      {"0.2.0", "https://[::ffff:192.0.2.1]/b"},
      {"0.2.0", "https://[1:2:3:4:5:6:7::]/b"},
      {"0.2.0", "https://192.0.2.1/b"},
      {"0.2.0", "https://updates.example./b"},
      // Near the local hosts, and not local.
      {"0.2.0", "https://126.255.255.255/b"},
      {"0.2.0", "https://169.253.0.1/b"},
      {"0.2.0", "https://[fec0::1]/b"},
      {"0.2.0", "https://[::2]/b"},
      {"0.2.0", "https://[::ffff:128.0.0.1]/b"},
      {"0.2.0", "https://notlocalhost/b"},
      {"0.2.0", "https://localhost.example/b"},
  };
  for (const auto& [version, url] : cases) {
    write_all(dir_.path() / version, build_of(version, public_key_));
    ReleaseCommand::Sign s = sign_command();
    s.version = version;
    s.build = path(version);
    s.url = url;
    const Outcome o = run(s);
    EXPECT_EQ(o.error, "") << version << " " << url;
    EXPECT_EQ(o.out.size(), 1u);
  }
}

TEST_F(Release, SignTakesTheMatchingExpectedKeyInEitherCase) {
  ReleaseCommand::Sign s = sign_command();
  for (char& c : public_key_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.expect_public_key = public_key_;
  s.current = "0.1.9";
  const UpdateMetadata record = read_update_metadata(signed_offer(s)).value().value();
  EXPECT_EQ(record.sha256, sha256_hex(build_));
}

// A move to a new key: the build that trusts the new key is signed with the old one, once the
// operator says so and the new key's holder signs too. The new key is encrypted: its pass phrase
// comes from its own file, or from the terminal, asked by the new key's name.
TEST_F(Release, SignTakesAKeyTransitionWhenTheNewKeyIsHeld) {
  write_all(dir_.path() / "next-phrase", "next phrase\n");
  fs::permissions(dir_.path() / "next-phrase", fs::perms::owner_read);
  const Outcome made = run(ReleaseCommand::Keygen{path("next.pem"), true, path("next-phrase")});
  ASSERT_EQ(made.error, "");
  const std::string next_key = made.out.at(0);
  const std::string next_build = build_of("0.3.0", next_key);
  write_all(dir_.path() / "next", next_build);
  ReleaseCommand::Sign s = sign_command();
  s.version.reset();
  s.build = path("next");
  s.key_transition = true;
  s.new_key = path("next.pem");
  s.new_passphrase_file = path("next-phrase");
  const UpdateMetadata record = read_update_metadata(signed_offer(s)).value().value();
  EXPECT_EQ(record.version_available, "0.3.0");
  EXPECT_TRUE(verify_build(record, bytes_of(next_build), public_key_).ok());

  s.new_passphrase_file.reset();
  FakeTerminal typed({"next phrase"});
  const Outcome asked = run(s, typed);
  EXPECT_EQ(asked.error, "");
  EXPECT_EQ(asked.out.size(), 1u);
  EXPECT_EQ(typed.prompts(),
            std::vector<std::string>{"Pass phrase for '" + path("next.pem") + "': "});
  FakeTerminal mistyped({"next phrase?"});
  const Outcome wrong = run(s, mistyped);
  EXPECT_EQ(wrong.error, "Cannot use the key file '" + path("next.pem") +
                             "'\n\nCaused by:\n    the pass phrase does not open the key (a "
                             "wrong pass phrase, or a damaged key file)");
  EXPECT_TRUE(wrong.out.empty());
}

// --out names an offer's file only: every other target is refused before anything is asked or
// written, and left byte for byte (and type for type) as it was; an earlier offer is replaced.
TEST_F(Release, SignOutReplacesOnlyAnEarlierOffer) {
  const fs::path d = dir_.path();
  write_all(d / "phrase", "a phrase\n");
  fs::permissions(d / "phrase", fs::perms::owner_read);
  ASSERT_EQ(run(ReleaseCommand::Keygen{path("sealed.pem"), true, path("phrase")}).error, "");
  fs::create_symlink(d / "key.pem", d / "key-link");
  fs::create_symlink(d / "elsewhere.json", d / "dangling");
  fs::create_directory(d / "offers");
  ASSERT_TRUE(testing::make_fifo(d / "fifo"));
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((d / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  }
  write_all(d / "notes.txt", "release notes\n");
  write_all(d / "not-an-offer.json", "null\n");
  ReleaseCommand::Sign first = sign_command();
  first.out = path("earlier.json");
  ASSERT_EQ(run(first).error, "");
  const std::string earlier = read_all(d / "earlier.json");

  const std::string only = ": sign writes only an offer; nothing written";
  const std::string replaces = ": sign replaces only an offer; nothing written";
  auto same = [&](const std::string& out, const std::string& input) {
    return "--out '" + path(out) + "' is the same file as " + input + only;
  };
  struct Case {
    std::string out;
    bool sealed_key;  // signed with the encrypted key, whose pass phrase comes from `phrase`
    std::string expected;
    bool new_key = false;  // a key transition whose --new-key is `out`
  };
  const Case cases[] = {
      {"key.pem", false, same("key.pem", "--key '" + key_path() + "'")},
      {"key-link", false, same("key-link", "--key '" + key_path() + "'")},
      {"phrase", true, same("phrase", "--passphrase-file '" + path("phrase") + "'")},
      // The new key of a transition is as much the fleet's future as the signing key.
      {"sealed.pem", false, same("sealed.pem", "--new-key '" + path("sealed.pem") + "'"), true},
      {"build", false, same("build", "the build '" + path("build") + "'")},
      {"offers", false,
       "--out '" + path("offers") + "' is a directory, not an earlier offer" + replaces},
      {"fifo", false, "--out '" + path("fifo") + "' is a FIFO, not an earlier offer" + replaces},
      {"dangling", false,
       "--out '" + path("dangling") + "' is a symbolic link, not an earlier offer" + replaces},
      {"full", false,
       "--out '" + path("full") + "' is a device node, not an earlier offer" + replaces},
      {"notes.txt", false,
       "--out '" + path("notes.txt") + "' exists and holds no earlier offer" + replaces},
      {"not-an-offer.json", false,
       "--out '" + path("not-an-offer.json") + "' exists and holds no earlier offer" + replaces},
      {"earlier.json", false, ""},
  };
  for (const Case& c : cases) {
    if (c.out == "full" && !root) continue;  // mknod needs CAP_MKNOD
    const fs::file_status before = fs::symlink_status(d / c.out);
    const std::string bytes =
        fs::is_regular_file(before) ? read_all(d / c.out) : std::string("(not regular)");
    ReleaseCommand::Sign s = sign_command();
    s.out = path(c.out);
    s.url = "https://updates.example/again";
    if (c.sealed_key) {
      s.key = path("sealed.pem");
      s.passphrase_file = path("phrase");
    }
    if (c.new_key) {
      s.key_transition = true;
      s.new_key = path(c.out);
    }
    FakeTerminal no_terminal;
    const Outcome o = run(s, no_terminal);
    EXPECT_EQ(o.error, c.expected) << c.out;
    EXPECT_TRUE(o.out.empty()) << c.out;
    EXPECT_TRUE(no_terminal.prompts().empty()) << c.out;
    if (c.expected.empty()) {
      EXPECT_NE(read_all(d / c.out), earlier);
      EXPECT_NE(read_all(d / c.out).find("https://updates.example/again"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(o.notes.empty()) << c.out;
    EXPECT_EQ(fs::symlink_status(d / c.out).type(), before.type()) << c.out;
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(read_all(d / c.out), bytes) << c.out;
    }
  }
  EXPECT_FALSE(fs::exists(d / "elsewhere.json"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(d)) {
    if (entry.path().filename().string().starts_with(".")) left.push_back(entry.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary file left";
}

// The offer file is the offer and its final line feed, synced before the rename that puts it in
// place, and the directory synced after it; a directory that cannot be synced fails the command.
TEST_F(Release, SignOutSyncsTheOfferBeforeItsRenameAndTheDirectoryAfter) {
  ReleaseCommand::Sign s = sign_command();
  const std::string offer = signed_offer(s);
  s.out = path("offer.json");
  testing::FailingFileSystem fs(dir_.path() / "unused", 4242);
  FakeTerminal none;
  ASSERT_EQ(run(s, none, fs).error, "");
  EXPECT_EQ(read_all(dir_.path() / "offer.json"), offer + "\n");
  EXPECT_EQ(fs.calls(),
            (std::vector<std::string>{"create .offer.json.4242.tmp", "write .offer.json.4242.tmp",
                                      "sync .offer.json.4242.tmp", "close .offer.json.4242.tmp",
                                      "rename .offer.json.4242.tmp -> offer.json",
                                      "sync_directory " + dir_.path().filename().string()}));

  testing::FailingFileSystem failing(dir_.path() / "unused", 4242);
  failing.fail(testing::FsCall::SyncDirectory, 0, Error("Input/output error (os error 5)"));
  EXPECT_EQ(run(s, none, failing).error, "Cannot make '" + path("offer.json") +
                                             "' durable\n\nCaused by:\n    Input/output error (os "
                                             "error 5)");
}

// inspect --expect-public-key refuses a build that trusts another key (the founding release's
// check), in either letter case the same key passes; a file that is no runnable build is named
// so; a record that trusts no key says so.
TEST_F(Release, InspectChecksTheTrustedKey) {
  std::string upper = public_key_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(ReleaseCommand::Inspect{path("build"), upper}).out.size(), 4u);
  const std::string other(64, 'b');
  const Outcome refused = run(ReleaseCommand::Inspect{path("build"), other});
  EXPECT_EQ(refused.error, "'" + path("build") + "' trusts the key " + public_key_ +
                               ", not the expected " + other +
                               ": installed copies of it would refuse every offer signed with "
                               "that key");
  EXPECT_TRUE(refused.out.empty());

  // A file that the loader would not run is named as such before its record is read.
  write_all(dir_.path() / "cut", build_.substr(0, 300));
  EXPECT_EQ(run(ReleaseCommand::Inspect{path("cut")}).error,
            "'" + path("cut") +
                "' is not an x86-64 executable (ELF or PE32+): it is a cut-short or debug-only "
                "file: loadable segment 1 lies past the end of the file");

  const std::string zeros(64, '0');
  write_all(dir_.path() / "tool", build_of("0.2.0", zeros, "quorvalen-npu-release"));
  EXPECT_EQ(run(ReleaseCommand::Inspect{path("tool")}).out,
            (std::vector<std::string>{"Product: quorvalen-npu-release", "Platform: linux-x86_64",
                                      "Version: 0.2.0",
                                      "Trusted key: none (" + zeros +
                                          " is no Ed25519 key that a signer holds: the build "
                                          "updates nothing)"}));
}

// What the record says is judged as installed copies judge it: its key in upper case is the
// signing key, and a Windows build is verified for Windows copies, wherever the tool runs.
TEST_F(Release, SignAndVerifyJudgeTheRecordAsCopiesOfItsPlatformDo) {
  std::string upper = public_key_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const identity_test::Bytes pe = identity_test::minimal_pe(
      identity_test::note("quorvalen-npu", "windows-x86_64", "0.2.0", upper),
      identity_test::Bytes(4000, 0x5a));
  const std::string exe(pe.begin(), pe.end());
  write_all(dir_.path() / "quorvalen-npu.exe", exe);
  ReleaseCommand::Sign s = sign_command();
  s.build = path("quorvalen-npu.exe");
  const std::string offer = signed_offer(s);
  EXPECT_EQ(verify(offer, exe), "");
}

TEST_F(Release, VerifyFailsTamperedOffersWithTheUpdatersMessages) {
  const std::string offer = signed_offer(sign_command());
  const std::string digest = sha256_hex(build_);
  const std::string signature = *read_update_metadata(offer).value().value().signature_hex;
  std::string changed_build = build_;
  changed_build[changed_build.size() / 2] ^= 0x01;
  std::string other_digest = digest;
  other_digest[0] = other_digest[0] == '0' ? '1' : '0';
  std::string changed_signature = signature;
  changed_signature[5] = changed_signature[5] == '0' ? '1' : '0';
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string failed =
      "[OTA SECURITY] Ed25519 signature verification FAILED \xE2\x80\x94 binary rejected and "
      "discarded. Possible supply-chain tampering detected.";
  // An empty build, signed over the empty digest: installed copies take the digest and the
  // signature, and refuse it for the identity record it lacks (not for sign's rule on emptiness).
  const std::string empty_digest = sha256_hex("");
  const Result<SigningKey> key =
      SigningKey::from_private_file(key_path(), [] { return Result<PassPhrase>(Error("asked")); });
  ASSERT_TRUE(key.ok()) << key.error().message();
  const std::string empty_signature =
      encode_hex_lower(key.value().sign(bytes_of(empty_digest)).value());

  struct Case {
    const char* name;
    std::string offer, build, expected_start;
  };
  const Case cases[] = {
      {"a build byte", offer, changed_build,
       "Cryptographic integrity mismatch! Expected SHA-256: " + digest +
           ", Computed: " + sha256_hex(changed_build)},
      {"the sha256 text", replaced(offer, digest, other_digest), build_,
       "Cryptographic integrity mismatch! Expected SHA-256: " + other_digest +
           ", Computed: " + digest},
      // The digest still matches, but the signed message is the text as written.
      {"the sha256 text's letter case", replaced(offer, digest, upper_digest), build_,
       failed + "\n\nCaused by:\n    Ed25519 cryptographic signature mismatch"},
      {"the signature", replaced(offer, signature, changed_signature), build_,
       failed + "\n\nCaused by:\n    Ed25519 cryptographic signature mismatch"},
      {"no signature", replaced(offer, "\"" + signature + "\"", "null"), build_,
       "[OTA SECURITY] CRITICAL: Update v0.2.0 rejected \xE2\x80\x94 Ed25519 signature absent. "
       "All OTA binaries MUST carry a server-signed Ed25519 signature. Unsigned binary "
       "discarded."},
      {"an insecure URL", replaced(offer, "https://updates.example", "http://updates.example"),
       build_,
       "Insecure download URL rejected. OTA updates must be downloaded over HTTPS: "
       "http://updates.example/quorvalen-npu-0.2.0"},
      // What the build says it is, now signed, against what the edited offer says.
      {"a version the build is not", replaced(offer, "\"0.2.0\"", "\"0.4.0\""), build_,
       "[OTA SECURITY] Update v0.4.0 rejected \xE2\x80\x94 the signed build is quorvalen-npu 0.2.0 "
       "for linux-x86_64, not quorvalen-npu 0.4.0 for linux-x86_64. Binary discarded."},
      {"an empty build signed over the empty digest",
       replaced(replaced(offer, digest, empty_digest), signature, empty_signature), "",
       "[OTA SECURITY] Update v0.2.0 rejected \xE2\x80\x94 the signed file is not a runnable "
       "build: not an executable: no ELF or PE header. Binary discarded."},
      // What an update service serves when it offers nothing: no offer to verify.
      {"null", "null", build_, "'" + path("offer.json") + "' holds no offer (null)"},
      {"no sha256", replaced(offer, "\"sha256\"", "\"sha_256\""), build_,
       "Cannot read the offer '" + path("offer.json") +
           "'\n\nCaused by:\n    missing field `sha256`"},
  };
  for (const Case& c : cases) {
    const std::string error = verify(c.offer, c.build);
    EXPECT_TRUE(error.starts_with(c.expected_start)) << c.name << "\n" << error;
  }
  EXPECT_EQ(verify(offer, build_, "0.2.0"),
            "Available version '0.2.0' is not newer than current '0.2.0'");
  EXPECT_EQ(verify(offer, build_), "");
}

// How an encrypted PKCS#8 PEM is encrypted, as OpenSSL reads its algorithm identifiers: e.g.
// "PBES2 id-scrypt N=16384 r=8 p=1 salt=16 AES-256-CBC".
std::string encryption_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (sig == nullptr) return "not an encrypted PKCS#8 PEM";
  const X509_ALGOR* scheme = nullptr;
  X509_SIG_get0(sig, &scheme, nullptr);
  std::string text = OBJ_nid2sn(OBJ_obj2nid(scheme->algorithm));
  auto* pbe2 = static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter));
  if (pbe2 != nullptr) {
    text += std::string(" ") + OBJ_nid2sn(OBJ_obj2nid(pbe2->keyfunc->algorithm));
    auto* scrypt = static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    if (scrypt != nullptr) {
      text += " N=" + std::to_string(ASN1_INTEGER_get(scrypt->costParameter)) +
              " r=" + std::to_string(ASN1_INTEGER_get(scrypt->blockSize)) +
              " p=" + std::to_string(ASN1_INTEGER_get(scrypt->parallelizationParameter)) +
              " salt=" + std::to_string(ASN1_STRING_length(scrypt->salt));
      SCRYPT_PARAMS_free(scrypt);
    }
    text += std::string(" ") + OBJ_nid2sn(OBJ_obj2nid(pbe2->encryption->algorithm));
    PBE2PARAM_free(pbe2);
  }
  X509_SIG_free(sig);
  return text;
}

// The public key of a PEM private key as OpenSSL itself reads it with `pass`, or "" when it
// does not.
std::string openssl_public_key(const std::string& pem, const char* pass) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(pass));
  BIO_free(bio);
  std::uint8_t raw[32];
  std::size_t n = sizeof raw;
  const bool read = key != nullptr && EVP_PKEY_get_raw_public_key(key, raw, &n) == 1;
  EVP_PKEY_free(key);
  return read ? encode_hex_lower(std::span(raw, n)) : "";
}

// keygen --encrypt writes a key that OpenSSL opens with the pass phrase and nothing else opens;
// sign and public-key open it with the pass phrase from a file or from the terminal; and a key
// that OpenSSL encrypted (PBKDF2) opens too.
TEST_F(Release, EncryptedKeysRoundTrip) {
  const std::string phrase = "correct horse battery staple";
  write_all(dir_.path() / "phrase", phrase + "\n");
  fs::permissions(dir_.path() / "phrase", fs::perms::owner_read);
  const Outcome made = run(ReleaseCommand::Keygen{path("sealed.pem"), true, path("phrase")});
  ASSERT_EQ(made.error, "");
  ASSERT_EQ(made.out.size(), 1u);
  const std::string sealed_public_key = made.out[0];
  const std::string pem = read_all(dir_.path() / "sealed.pem");
  EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(real_file_system().metadata(dir_.path() / "sealed.pem").value().mode, 0600u);
  EXPECT_EQ(encryption_of(pem), "PBES2 id-scrypt N=16384 r=8 p=1 salt=16 AES-256-CBC");
  EXPECT_EQ(openssl_public_key(pem, phrase.c_str()), sealed_public_key);
  EXPECT_EQ(openssl_public_key(pem, "wrong"), "");

  EXPECT_EQ(run(ReleaseCommand::PublicKey{path("sealed.pem"), path("phrase")}).out,
            std::vector<std::string>{sealed_public_key});
  FakeTerminal terminal({phrase});
  EXPECT_EQ(run(ReleaseCommand::PublicKey{.key = path("sealed.pem")}, terminal).out,
            std::vector<std::string>{sealed_public_key});
  EXPECT_EQ(terminal.prompts(),
            std::vector<std::string>{"Pass phrase for '" + path("sealed.pem") + "': "});

  ReleaseCommand::Sign s = sign_command();
  s.key = path("sealed.pem");
  s.passphrase_file = path("phrase");
  s.key_transition = true;  // the build trusts the fixture's own key, which signs too
  s.new_key = key_path();
  const UpdateMetadata record = read_update_metadata(signed_offer(s)).value().value();
  EXPECT_TRUE(verify_build(record, bytes_of(build_), sealed_public_key).ok());

  // Only the first line of a pass phrase file is read: what follows may be of any length. The
  // longest pass phrase, 1024 bytes, with a CR LF.
  write_all(dir_.path() / "longest", std::string(1024, 'y') + "\r\n" + std::string(4096, 'z'));
  fs::permissions(dir_.path() / "longest", fs::perms::owner_read);
  const Outcome longest = run(ReleaseCommand::Keygen{path("longest.pem"), true, path("longest")});
  ASSERT_EQ(longest.error, "");
  EXPECT_EQ(
      openssl_public_key(read_all(dir_.path() / "longest.pem"), std::string(1024, 'y').c_str()),
      longest.out[0]);
  EXPECT_EQ(run(ReleaseCommand::PublicKey{path("longest.pem"), path("longest")}).out, longest.out);

  // A key that OpenSSL encrypted (PBKDF2 and AES-256-CBC), asked on the terminal.
  FakeTerminal asked({"pass phrase"});
  s.key = path("encrypted.pem");
  s.passphrase_file.reset();
  write_openssl_key(dir_.path() / "encrypted.pem", "ED25519", "pass phrase");
  const Outcome o = run(s, asked);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out.size(), 1u);
}

TEST_F(Release, KeygenAsksForTheNewPassPhraseTwice) {
  FakeTerminal terminal({"pass phrase", "pass phrase"});
  const Outcome made = run(ReleaseCommand::Keygen{path("sealed.pem"), true}, terminal);
  EXPECT_EQ(made.error, "");
  EXPECT_EQ(terminal.prompts(), (std::vector<std::string>{"Pass phrase for the new key: ",
                                                          "The same pass phrase again: "}));
  EXPECT_NE(openssl_public_key(read_all(dir_.path() / "sealed.pem"), "pass phrase"), "");

  FakeTerminal mistyped({"pass phrase", "pass phrase "});
  const Outcome refused = run(ReleaseCommand::Keygen{path("other.pem"), true}, mistyped);
  EXPECT_EQ(refused.error, "The two pass phrases differ: no key written");
  EXPECT_TRUE(refused.out.empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "other.pem"));
}

// An Ed25519 key encrypted under "pass phrase" whose key derivation then names `scheme` instead
// of the cheap one it was encrypted with: nothing in the test derives a key with `scheme`.
void write_key_deriving_with(const fs::path& path, X509_ALGOR* scheme) {
  ASSERT_NE(scheme, nullptr);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  X509_ALGOR* cheap =
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1, nullptr, 16, nullptr, NID_hmacWithSHA256);
  X509_SIG* sig = PKCS8_set0_pbe("pass phrase", 11, info, cheap);
  ASSERT_NE(sig, nullptr);
  X509_ALGOR* named = nullptr;
  X509_SIG_getm(sig, &named, nullptr);
  ASSERT_EQ(X509_ALGOR_copy(named, scheme), 1);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PKCS8(bio, sig), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  write_all(path, std::string(data, static_cast<std::size_t>(n)));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  BIO_free(bio);
  X509_SIG_free(sig);
  X509_ALGOR_free(scheme);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
}

// Every refusal around a pass phrase: none prints anything, none writes a key, and no message
// holds the pass phrase.
TEST_F(Release, PassPhraseRefusals) {
  const std::string phrase = "s3cret phrase";
  write_all(dir_.path() / "phrase", phrase);
  fs::permissions(dir_.path() / "phrase", fs::perms::owner_read);
  ASSERT_EQ(run(ReleaseCommand::Keygen{path("sealed.pem"), true, path("phrase")}).error, "");
  write_all(dir_.path() / "wrong", "not " + phrase + "\n" + phrase);
  fs::permissions(dir_.path() / "wrong", fs::perms::owner_read);
  write_all(dir_.path() / "shared", phrase);
  fs::permissions(dir_.path() / "shared", fs::perms::owner_read | fs::perms::others_read);
  write_all(dir_.path() / "blank", "\n" + phrase);
  fs::permissions(dir_.path() / "blank", fs::perms::owner_read);
  write_all(dir_.path() / "long", std::string(1025, 'x') + "\n");
  fs::permissions(dir_.path() / "long", fs::perms::owner_read);
  write_key_deriving_with(
      dir_.path() / "pbkdf2.pem",
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2147483647, nullptr, 16, nullptr, NID_hmacWithSHA256));
  write_key_deriving_with(
      dir_.path() / "pbkdf2-just-over.pem",
      PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 10000001, nullptr, 16, nullptr, NID_hmacWithSHA256));
  // The older schemes name their iteration count elsewhere, and are bound alike.
  write_key_deriving_with(dir_.path() / "pkcs5-v15.pem",
                          PKCS5_pbe_set(NID_pbeWithSHA1AndDES_CBC, 10000001, nullptr, 8));
  write_key_deriving_with(
      dir_.path() / "pkcs12.pem",
      PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 10000001, nullptr, 8));
  write_key_deriving_with(
      dir_.path() / "scrypt.pem",
      PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 16, nullptr, 16384, 8, 64));
  auto key_error = [&](const std::string& file, const std::string& cause) {
    return "Cannot use the key file '" + path(file) + "'\n\nCaused by:\n    " + cause;
  };
  const std::string beyond_bound =
      " that this tool derives a key with: the whole derivation would run before a pass phrase "
      "could be found wrong";
  const std::string unused = "' is not encrypted, so the pass phrase would go unused";
  ReleaseCommand::Sign sign_unencrypted = sign_command();
  sign_unencrypted.passphrase_file = path("phrase");
  const std::string sealed =
      "Cannot use the key file '" + path("sealed.pem") + "'\n\nCaused by:\n    ";
  auto phrase_file_error = [&](const std::string& file, const std::string& cause) {
    return sealed + "0: Cannot use the pass phrase file '" + path(file) + "'\n    1: " + cause;
  };
  const std::string wrong =
      "the pass phrase does not open the key (a wrong pass phrase, or a damaged key file)";

  struct Case {
    const char* name;
    ReleaseCommand::Variant command;
    std::vector<std::string> typed;
    std::string expected;
  };
  const Case cases[] = {
      {"a wrong pass phrase file",
       ReleaseCommand::PublicKey{path("sealed.pem"), path("wrong")},
       {},
       sealed + wrong},
      {"a wrong pass phrase typed",
       ReleaseCommand::PublicKey{.key = path("sealed.pem")},
       {"S3cret phrase"},
       sealed + wrong},
      {"a pass phrase file others may read",
       ReleaseCommand::PublicKey{path("sealed.pem"), path("shared")},
       {},
       phrase_file_error("shared",
                         "permissions 0404 are too open: a private key must be "
                         "accessible to its owner only (chmod 600)")},
      {"an empty first line",
       ReleaseCommand::PublicKey{path("sealed.pem"), path("blank")},
       {},
       phrase_file_error("blank", "the pass phrase is empty")},
      {"a missing pass phrase file",
       ReleaseCommand::PublicKey{path("sealed.pem"), path("none")},
       {},
       phrase_file_error("none", "No such file or directory (os error 2)")},
      {"an empty pass phrase typed for a new key",
       ReleaseCommand::Keygen{path("new.pem"), true},
       {""},
       "the pass phrase is empty"},
      {"a first line longer than 1024 bytes",
       ReleaseCommand::PublicKey{path("sealed.pem"), path("long")},
       {},
       phrase_file_error("long",
                         "its first line is longer than 1024 bytes, the longest pass "
                         "phrase")},
      {"--passphrase-file for an unencrypted key",
       ReleaseCommand::PublicKey{key_path(), path("phrase")},
       {},
       "--passphrase-file is for an encrypted key: '" + key_path() + unused},
      {"--passphrase-file for an unencrypted signing key",
       sign_unencrypted,
       {},
       "--passphrase-file is for an encrypted key: '" + key_path() + unused},
      {"2^31-1 PBKDF2 iterations, refused before asking",
       ReleaseCommand::PublicKey{.key = path("pbkdf2.pem")},
       {},
       key_error("pbkdf2.pem",
                 "the key's encryption asks for 2147483647 PBKDF2 iterations, more "
                 "than the 10000000" +
                     beyond_bound)},
      {"one PBKDF2 iteration over the bound",
       ReleaseCommand::PublicKey{.key = path("pbkdf2-just-over.pem")},
       {},
       key_error("pbkdf2-just-over.pem",
                 "the key's encryption asks for 10000001 PBKDF2 iterations, more than the "
                 "10000000" +
                     beyond_bound)},
      {"PKCS#5 v1.5 over the bound",
       ReleaseCommand::PublicKey{.key = path("pkcs5-v15.pem")},
       {},
       key_error("pkcs5-v15.pem",
                 "the key's encryption asks for 10000001 iterations, more than the 10000000" +
                     beyond_bound)},
      {"PKCS#12 over the bound",
       ReleaseCommand::PublicKey{.key = path("pkcs12.pem")},
       {},
       key_error("pkcs12.pem",
                 "the key's encryption asks for 10000001 iterations, more than the 10000000" +
                     beyond_bound)},
      {"scrypt work beyond the bound, refused before the pass phrase is read",
       ReleaseCommand::PublicKey{path("scrypt.pem"), path("phrase")},
       {},
       key_error("scrypt.pem",
                 "the key's encryption asks for scrypt N=16384 r=8 p=64 (N*r*p), more than the "
                 "4194304" +
                     beyond_bound)},
      {"--passphrase-file without --encrypt",
       ReleaseCommand::Keygen{path("new.pem"), false, path("phrase")},
       {},
       "--passphrase-file is for --encrypt: without it keygen writes the key unencrypted"},
  };
  for (const Case& c : cases) {
    FakeTerminal terminal(c.typed);
    const Outcome o = run(c.command, terminal);
    EXPECT_EQ(o.error, c.expected) << c.name;
    EXPECT_TRUE(o.out.empty()) << c.name;
    EXPECT_EQ(o.error.find(phrase), std::string::npos) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "new.pem"));
}

// Only the digest text is signed: the offer's other members can be changed by anyone who can
// change the offer, and the signature still verifies. (The README's security model rests on
// this.)
TEST_F(Release, EditingTheUnsignedMembersKeepsTheSignatureValid) {
  const std::string offer = signed_offer(sign_command());
  const std::string edits[] = {
      replaced(offer, "https://updates.example/quorvalen-npu-0.2.0", "https://elsewhere.example/x"),
      replaced(offer, "\"mandatory\": false", "\"mandatory\": true"),
  };
  for (const std::string& edited : edits) {
    EXPECT_NE(edited, offer);
    EXPECT_EQ(verify(edited, build_), "") << edited;
  }
  // The version too, but the build itself says which version it is, and that is signed.
  const UpdateMetadata edited =
      read_update_metadata(replaced(offer, "\"0.2.0\"", "\"99.0.0\"")).value().value();
  EXPECT_TRUE(verify_build(edited, bytes_of(build_), public_key_).ok());
  EXPECT_FALSE(check_build_identity(edited, bytes_of(build_), "linux-x86_64").ok());
}

TEST_F(Release, VerifyRefusesAKeyNoInstalledCopyCanCarry) {
  const std::string offer = signed_offer(sign_command());
  write_all(dir_.path() / "offer.json", offer);
  for (const std::string& key : {std::string(63, 'a'), std::string(64, 'g'),
                                 "01" + std::string(62, '0')}) {  // the identity point
    const Outcome o =
        run(ReleaseCommand::Verify{key, std::nullopt, path("offer.json"), path("build")});
    EXPECT_EQ(o.error, "--public-key " + key +
                           " is not a key that an installed copy can carry: it must be 64 "
                           "hexadecimal characters that decode as an Ed25519 point of large order");
  }
}

}  // namespace
}  // namespace qv
