#include "updater/background_sha256.h"

#include <algorithm>
#include <span>
#include <system_error>

namespace qv {
namespace {

// The most the thread hashes between two looks at its state, so that stopping it waits for
// about a millisecond of hashing at most.
constexpr std::size_t HASH_SLICE_BYTES = std::size_t{4} << 20;

}  // namespace

BackgroundSha256::~BackgroundSha256() { stop(); }

void BackgroundSha256::begin() {
  stream_ = Sha256Stream::begin();
  if (!stream_->ok()) return;
  try {
    thread_.emplace([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: publish hashes on the owner's thread instead.
  }
}

void BackgroundSha256::publish(const std::uint8_t* data, std::size_t size) {
  MutexLock lock(mutex_);
  data_ = data;
  published_ = size;
  if (!thread_) {
    const std::size_t from = hashed_end_;
    hashed_end_ = size;
    lock.unlock();
    hash(data + from, size - from);
    return;
  }
  if (thread_idle_ && published_ - hashed_end_ >= HASH_BATCH_BYTES) work_.notify_one();
}

void BackgroundSha256::wait_until_hashed() {
  if (!thread_) return;  // publish hashed each piece already
  MutexLock lock(mutex_);
  owner_waits_ = true;
  if (thread_idle_) work_.notify_one();
  while (hashed_end_ != published_) lock.wait(hashed_);
  owner_waits_ = false;
}

Result<Sha256Digest> BackgroundSha256::finish() {
  wait_until_hashed();
  stop();
  if (!stream_) stream_ = Sha256Stream::begin();  // never begun: the digest of no bytes
  if (!stream_->ok()) return stream_->error();
  return stream_->value().finish();
}

bool BackgroundSha256::has_work() const {
  const std::size_t waiting = published_ - hashed_end_;
  return stopping_ || waiting >= HASH_BATCH_BYTES || (owner_waits_ && waiting > 0);
}

void BackgroundSha256::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!has_work()) {
      thread_idle_ = true;
      lock.wait(work_);
    }
    thread_idle_ = false;
    if (stopping_) return;
    const std::uint8_t* from = data_ + hashed_end_;
    const std::size_t size = std::min(published_ - hashed_end_, HASH_SLICE_BYTES);
    lock.unlock();
    hash(from, size);
    lock.lock();
    hashed_end_ += size;
    if (owner_waits_ && hashed_end_ == published_) hashed_.notify_one();
  }
}

void BackgroundSha256::hash(const std::uint8_t* data, std::size_t size) {
  if (!stream_ || !stream_->ok() || size == 0) return;
  // The first error is kept in the stream's place; nothing more is hashed after it.
  if (Result<void> r = stream_->value().update(std::span(data, size)); !r.ok()) {
    stream_ = r.error();
  }
}

void BackgroundSha256::stop() {
  if (!thread_) return;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_->join();
  thread_.reset();
}

}  // namespace qv
