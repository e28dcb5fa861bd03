#include "quorvalen_npu_release/pass_phrase.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "platform/posix_error.h"
#include "quorvalen_npu_release/private_file.h"

namespace qv {
namespace {

// Longer than any pass phrase typed or generated for a key; a longer line is refused, not cut.
constexpr std::size_t MAX_PASS_PHRASE_BYTES = 1024;

// `text` up to its first line feed, and without a carriage return before it.
std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// A buffer of MAX_PASS_PHRASE_BYTES + 2 bytes (the longest line and its CR LF) that wipes itself.
struct SecretBuffer {
  std::vector<char> bytes = std::vector<char>(MAX_PASS_PHRASE_BYTES + 2);
  ~SecretBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<void> write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The signals that end the tool from a terminal. While echo is off, each is caught instead, so
// that the terminal's settings are put back before the signal takes its default course.
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void record_signal(int signal) { caught_signal = signal; }

// Catches ENDING_SIGNALS from construction to destruction (without SA_RESTART, so that a
// blocking read returns EINTR), then restores the previous actions and raises the signal that
// was caught, if any. One per process at a time (the tool asks one question at a time).
class SignalsDeferred {
 public:
  SignalsDeferred() {
    caught_signal = 0;
    struct sigaction deferring {};
    deferring.sa_handler = record_signal;
    sigemptyset(&deferring.sa_mask);
    for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) {
      sigaction(ENDING_SIGNALS[i], &deferring, &previous_[i]);
    }
  }
  ~SignalsDeferred() {
    for (std::size_t i = 0; i < ENDING_SIGNALS.size(); ++i) {
      sigaction(ENDING_SIGNALS[i], &previous_[i], nullptr);
    }
    if (caught_signal != 0) raise(caught_signal);
  }
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

  static bool caught() { return caught_signal != 0; }

 private:
  std::array<struct sigaction, ENDING_SIGNALS.size()> previous_{};
};

class ControllingTerminal final : public PassPhraseTerminal {
 public:
  Result<PassPhrase> ask(std::string_view prompt) override {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      return Error(
          "Cannot ask for the pass phrase: no terminal (--passphrase-file FILE reads it "
          "from a file)",
          os_error(errno));
    }
    Result<PassPhrase> phrase = read_hidden_line(fd, prompt);
    close(fd);
    return phrase;
  }

 private:
  static Result<PassPhrase> read_hidden_line(int fd, std::string_view prompt) {
    termios shown{};
    if (tcgetattr(fd, &shown) != 0) return Error("Cannot ask for the pass phrase", os_error(errno));
    // Declared before anything changes the terminal, so that its destructor, which raises a
    // caught signal, runs after echo is back.
    const SignalsDeferred deferred;
    termios hidden = shown;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
      return Error("Cannot ask for the pass phrase", os_error(errno));
    }
    SecretBuffer buffer;
    std::size_t length = 0;
    Result<void> read_line = write_text(fd, prompt);
    while (read_line.ok() && length < buffer.bytes.size() && !SignalsDeferred::caught()) {
      const ssize_t n = read(fd, buffer.bytes.data() + length, 1);
      if (n < 0 && errno == EINTR && !SignalsDeferred::caught()) continue;
      if (n < 0) read_line = os_error(errno);
      if (n <= 0 || buffer.bytes[length] == '\n') break;
      ++length;
    }
    // Echo comes back whatever happened, and the line feed that was not shown is written.
    tcsetattr(fd, TCSAFLUSH, &shown);
    (void)write_text(fd, "\n");
    if (!read_line.ok()) return Error("Cannot read the pass phrase", read_line.error());
    if (length > MAX_PASS_PHRASE_BYTES) {
      return Error("the pass phrase is longer than " + std::to_string(MAX_PASS_PHRASE_BYTES) +
                   " bytes");
    }
    return PassPhrase::of(first_line({buffer.bytes.data(), length}));
  }
};

}  // namespace

Result<PassPhrase> PassPhrase::of(std::string_view text) {
  if (text.empty()) return Error("the pass phrase is empty");
  return PassPhrase(std::vector<char>(text.begin(), text.end()));
}

PassPhrase& PassPhrase::operator=(PassPhrase&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

PassPhrase::~PassPhrase() { wipe(); }

void PassPhrase::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PassPhraseTerminal& controlling_terminal() {
  static ControllingTerminal terminal;
  return terminal;
}

Result<PassPhrase> read_pass_phrase_file(const std::filesystem::path& path) {
  // Only the first line is the pass phrase, so only as much is read as the longest line takes;
  // whatever follows it, of any length, is never read.
  SecretBuffer buffer;
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer.bytes.data()),
                                      buffer.bytes.size());
  const Result<std::size_t> length = read_private_file_start(path, bytes);
  Result<PassPhrase> phrase = [&]() -> Result<PassPhrase> {
    if (!length.ok()) return length.error();
    const std::string_view read(buffer.bytes.data(), length.value());
    const std::string_view line = first_line(read);
    // The whole line was read when its line feed was, or the end of the file.
    const bool whole = read.find('\n') != std::string_view::npos || read.size() < bytes.size();
    if (!whole || line.size() > MAX_PASS_PHRASE_BYTES) {
      return Error("its first line is longer than " + std::to_string(MAX_PASS_PHRASE_BYTES) +
                   " bytes, the longest pass phrase");
    }
    return PassPhrase::of(line);
  }();
  if (!phrase.ok()) {
    return Error("Cannot use the pass phrase file '" + path_display(path) + "'", phrase.error());
  }
  return phrase;
}

}  // namespace qv
