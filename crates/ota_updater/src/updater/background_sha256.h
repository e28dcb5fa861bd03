#ifndef QV_OTA_UPDATER_BACKGROUND_SHA256_H_
#define QV_OTA_UPDATER_BACKGROUND_SHA256_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "platform/crypto_hash.h"

namespace qv {

// The SHA-256 digest of a buffer that its owner fills from the front, taken on a thread of its
// own while the owner goes on filling it: the owner publishes how much of the buffer is complete,
// the thread hashes up to there, and the owner waits for the thread only when it wants the
// digest. So the hash of a download costs the time the network leaves over, not a pass of its
// own after the last byte.
//
// The owner's promise: the published bytes stay where they are, unchanged, until the thread has
// let go of them (wait_until_hashed, finish, destruction); bytes past the published end are the
// owner's to write meanwhile. The thread wakes for every HASH_BATCH_BYTES published, not for
// every piece, so that a download of small pieces does not pay a wake-up for each.
//
// Where no thread can be started, the digest is taken on the owner's thread as each piece is
// published: the same digest, one pass after the other. Used by one owning thread; not
// copyable or movable (the thread refers to it). Destruction stops the thread, dropping the
// digest.
class BackgroundSha256 {
 public:
  static constexpr std::size_t HASH_BATCH_BYTES = std::size_t{1} << 20;

  BackgroundSha256() = default;
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256();

  // Begins the digest of an empty message and starts the thread. Call at most once, before any
  // publish. An error of the platform's SHA-256 is kept for finish, and nothing is hashed.
  void begin();

  // The first `size` bytes at `data` are complete. `size` never shrinks; `data` may differ from
  // the previous call's only after wait_until_hashed (the owner moved the buffer).
  void publish(const std::uint8_t* data, std::size_t size);

  // Returns once everything published is hashed; until the next publish the thread then holds no
  // pointer into the buffer.
  void wait_until_hashed();

  // The digest of everything published (of nothing when begin was never called), or the error
  // of the platform's SHA-256. Stops the thread. Call once.
  Result<Sha256Digest> finish();

 private:
  // Whether the thread has something to do: a batch to hash, a waiting owner's rest, or stop.
  bool has_work() const REQUIRES(mutex_);
  // The thread: hashes what is published as it is, until stop.
  void run();
  // Feeds [data, data + size) to the stream, unless the stream has already failed.
  void hash(const std::uint8_t* data, std::size_t size);
  // Ends the thread, if one runs, and waits for it.
  void stop();

  // Touched by the thread while it runs, by the owner otherwise (begin, the fallback, finish).
  std::optional<Result<Sha256Stream>> stream_;
  std::optional<std::thread> thread_;

  Mutex mutex_;
  std::condition_variable work_;    // to the thread: bytes to hash, a waiter, or stop
  std::condition_variable hashed_;  // to the owner: everything published is hashed
  const std::uint8_t* data_ GUARDED_BY(mutex_) = nullptr;
  std::size_t published_ GUARDED_BY(mutex_) = 0;
  std::size_t hashed_end_ GUARDED_BY(mutex_) = 0;
  bool owner_waits_ GUARDED_BY(mutex_) = false;  // hash a part batch too
  bool thread_idle_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace qv

#endif  // QV_OTA_UPDATER_BACKGROUND_SHA256_H_
