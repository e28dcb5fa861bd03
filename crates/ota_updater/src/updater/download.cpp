#include "download.h"

#include <algorithm>
#include <string>

#include "crypto_hash.h"
#include "ed25519.h"
#include "hex.h"
#include "http_client.h"
#include "ota_updater.h"
#include "signer_key.h"
#include "utf8.h"
#include "version_policy.h"

namespace qv {
namespace {

// The plain-http host names that count as this machine, as the text of the URL spells them.
constexpr std::string_view kLoopbackHosts[] = {"127.0.0.1", "localhost"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The host part of a plain-http authority must be exactly a loopback name, optionally followed by
// a colon and a port of digits. A prefix check alone would let "http://localhost@evil.example/"
// through: everything before the '@' is userinfo, and the host is what follows it.
bool is_loopback_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : kLoopbackHosts) {
    if (!authority.starts_with(host)) continue;
    const std::string_view rest = authority.substr(host.size());
    if (rest.empty()) return true;
    const std::string_view port = rest.substr(1);
    return rest[0] == ':' && !port.empty() && std::all_of(port.begin(), port.end(), is_ascii_digit);
  }
  return false;
}

std::string status_text(int status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Collects the body of the final response into the download buffer, enforcing the status, the
// declared length and the size cap as the response arrives. Owned by one download.
class DownloadBuffer : public HttpResponseHandler {
 public:
  bool may_follow_redirect(std::string_view url) override { return is_allowed_download_url(url); }

  Result<void> on_head(const HttpResponseHead& head) override {
    if (head.status < 200 || head.status > 299) {
      return Error("Update server returned HTTP error: " + status_text(head.status));
    }
    if (head.content_length) {
      if (*head.content_length > MAX_DOWNLOAD_BYTES) {
        return Error("Update payload exceeds maximum allowed limit (" +
                     std::to_string(MAX_DOWNLOAD_MB) + " MB)");
      }
      // One allocation of the declared size, so a large build never costs twice its size while
      // the buffer grows. The cap below still holds if the server sends more than it declared.
      bytes_.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return {};
  }

  Result<void> on_body(std::span<const std::uint8_t> chunk) override {
    if (bytes_.size() + chunk.size() > MAX_DOWNLOAD_BYTES) {
      return Error("Update binary download exceeded 150 MB safety threshold. Download aborted.");
    }
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    return {};
  }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

bool is_allowed_download_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return false;
  const std::string_view after_scheme = url.substr(kHttp.size());
  bool loopback_prefix = false;
  for (std::string_view host : kLoopbackHosts) {
    if (!after_scheme.starts_with(host)) continue;
    const std::string_view rest = after_scheme.substr(host.size());
    loopback_prefix = rest.empty() || std::string_view(":/?#").find(rest[0]) != std::string_view::npos;
  }
  if (!loopback_prefix) return false;
  return is_loopback_authority(after_scheme.substr(0, after_scheme.find_first_of("/?#")));
}

Result<void> check_offered_version(std::string_view offered, std::string_view current) {
  if (!is_newer_version(offered, current)) {
    return Error("Available version '" + std::string(offered) + "' is not newer than current '" +
                 std::string(current) + "'");
  }
  return {};
}

Result<void> check_download_url(std::string_view url) {
  if (!is_allowed_download_url(url)) {
    return Error("Insecure download URL rejected. OTA updates must be downloaded over HTTPS: " +
                 std::string(url));
  }
  return {};
}

Result<void> verify_build(const UpdateMetadata& record, std::span<const std::uint8_t> bytes,
                          std::string_view public_key_hex) {
  Result<Sha256Digest> digest = sha256(bytes);
  if (!digest.ok()) return Error("Cannot compute the SHA-256 digest of the update", digest.error());
  const std::string computed = encode_hex_lower(digest.value());
  const std::string_view expected = trim_unicode_white_space(record.sha256);
  if (!equal_ignoring_ascii_case(expected, computed)) {
    return Error("Cryptographic integrity mismatch! Expected SHA-256: " + record.sha256 +
                 ", Computed: " + computed);
  }

  if (!record.signature_hex) {
    return Error("[OTA SECURITY] CRITICAL: Update v" + record.version_available +
                 " rejected — Ed25519 signature absent. All OTA binaries MUST carry a "
                 "server-signed Ed25519 signature. Unsigned binary discarded.");
  }
  // The signed message is the digest text exactly as the offer carries it.
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(record.sha256.data()), record.sha256.size());
  if (Result<void> verified =
          verify_ed25519_signature(public_key_hex, message, *record.signature_hex);
      !verified.ok()) {
    return Error(
        "[OTA SECURITY] Ed25519 signature verification FAILED — binary rejected and discarded. "
        "Possible supply-chain tampering detected.",
        verified.error());
  }
  return {};
}

Result<std::vector<std::uint8_t>> download_and_verify(OtaUpdater& updater,
                                                      const UpdateMetadata& record) {
  const std::string& version = record.version_available;
  updater.insert_announced_version(version);
  if (Result<void> newer = check_offered_version(version, updater.current_version());
      !newer.ok()) {
    return newer.error();
  }
  if (Result<void> allowed = check_download_url(record.download_url); !allowed.ok()) {
    return allowed.error();
  }
  updater.out().write_line("[OTA UPDATER] Securely downloading update binary v" + version +
                           " from " + record.download_url);

  DownloadBuffer buffer;
  if (std::optional<HttpFailure> failure =
          updater.download_client().get(record.download_url, buffer)) {
    switch (failure->stage) {
      case HttpFailure::Stage::kRequest:
        return Error("Failed to send update download request", failure->error);
      case HttpFailure::Stage::kBody:
        return Error("Error reading response chunk", failure->error);
      case HttpFailure::Stage::kHandler:
        return failure->error;
    }
  }
  std::vector<std::uint8_t> bytes = buffer.take();

  const std::string& configured_key = updater.settings().public_key_hex;
  const std::string_view key =
      configured_key.empty() ? std::string_view(OTA_PUBLIC_KEY_HEX) : configured_key;
  if (Result<void> verified = verify_build(record, bytes, key); !verified.ok()) {
    return verified.error();
  }

  updater.out().write_line("[OTA UPDATER] SHA-256 integrity verified successfully for v" +
                           version + " (" + std::to_string(bytes.size()) + " bytes)");
  return bytes;
}

}  // namespace qv
