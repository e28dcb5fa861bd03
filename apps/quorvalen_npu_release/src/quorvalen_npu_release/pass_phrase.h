#ifndef QV_QUORVALEN_NPU_RELEASE_PASS_PHRASE_H_
#define QV_QUORVALEN_NPU_RELEASE_PASS_PHRASE_H_

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

// The pass phrase of an encrypted key, in memory only while it is needed. Owns its bytes (never
// copied: a move hands over the one buffer) and wipes them when it goes. Never empty. Move-only;
// not for sharing between threads.
class PassPhrase {
 public:
  // Refuses an empty text ("the pass phrase is empty"). The caller wipes `text`'s source.
  static Result<PassPhrase> of(std::string_view text);

  PassPhrase(PassPhrase&& other) noexcept = default;
  PassPhrase& operator=(PassPhrase&& other) noexcept;
  ~PassPhrase();

  std::string_view text() const { return {bytes_.data(), bytes_.size()}; }

 private:
  explicit PassPhrase(std::vector<char> bytes) : bytes_(std::move(bytes)) {}
  void wipe();

  std::vector<char> bytes_;
};

// Where a pass phrase is asked for when no file holds it: a terminal, with echo off. The
// interface lets tests stand in for the terminal. Implementations need not be thread-safe.
class PassPhraseTerminal {
 public:
  virtual ~PassPhraseTerminal() = default;
  // Shows `prompt`, reads one line without showing it, and returns it without its line ending.
  virtual Result<PassPhrase> ask(std::string_view prompt) = 0;
};

// The process's controlling terminal (/dev/tty), whatever standard input and output are, so that
// neither a pipe nor a redirected output ever carries the pass phrase. Echo is off while the line
// is read and restored after; without a controlling terminal, ask fails with a message that
// names --passphrase-file. One object for the whole process.
PassPhraseTerminal& controlling_terminal();

// The pass phrase in the private file `path` (refused when its group or others may access it, or
// when it is not a regular file): its first line, without the line ending. Only that line is
// read, so that what follows it may be of any length; a first line longer than the longest pass
// phrase (1,024 bytes) is refused, not cut.
Result<PassPhrase> read_pass_phrase_file(const std::filesystem::path& path);

}  // namespace qv

#endif  // QV_QUORVALEN_NPU_RELEASE_PASS_PHRASE_H_
