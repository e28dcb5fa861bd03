#ifndef QV_LOCAL_INFERENCE_ENGINE_KV_CACHE_PAGING_ALLOCATOR_H_
#define QV_LOCAL_INFERENCE_ENGINE_KV_CACHE_PAGING_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

// The KV cache of the execution context: a pool of KV_CACHE_NUM_BLOCKS blocks of
// KV_CACHE_BLOCK_SIZE tokens, KV_CACHE_KV_DIM floats per key or value vector. simulate_sequence
// appends tokens of KV_CACHE_KV_DIM floats whatever the allocator's own kv_dim, so the context's
// cache accepts them by construction.
inline constexpr std::uint64_t KV_CACHE_NUM_BLOCKS = 64;
inline constexpr std::uint64_t KV_CACHE_BLOCK_SIZE = 16;
inline constexpr std::uint64_t KV_CACHE_KV_DIM = 32;

// One entry of the block pool. A block is either free (is_free, ref_count 0) or held by exactly
// one sequence (not is_free, ref_count 1); the only transition is free to held.
struct PhysicalBlock {
  std::uint64_t block_id;
  std::uint64_t block_size;  // tokens the block holds
  std::uint64_t ref_count;
  bool is_free;

  friend bool operator==(const PhysicalBlock&, const PhysicalBlock&) = default;
};

// The block table of one registered sequence: entry n of `block_ids` is the physical block that
// holds the sequence's tokens n * block_size up to (n + 1) * block_size - 1, so `block_ids` has
// ceil(num_tokens / block_size) entries.
struct SequenceBlockTable {
  std::vector<std::uint64_t> block_ids;
  std::uint64_t seq_id;
  std::uint64_t num_tokens;

  friend bool operator==(const SequenceBlockTable&, const SequenceBlockTable&) = default;
};

// Where a block's key/value floats are stored: (0, block_id). The leading component is always 0.
using BlockKey = std::pair<std::uint64_t, std::uint64_t>;

struct BlockKeyHash {
  std::size_t operator()(const BlockKey& key) const noexcept {
    // The ids are small and dense; mixing the two halves is all a hash needs here.
    return static_cast<std::size_t>(key.first * 0x9E3779B97F4A7C15ull ^ key.second);
  }
};

// A paged key/value cache: sequences own lists of fixed-size blocks taken first-fit from one pool
// of `num_blocks` blocks. Token t of a sequence is stored in block block_ids[t / block_size], at
// float offset (t % block_size) * 2 * kv_dim of that block's storage: its key vector, then its
// value vector.
//
// Blocks are never returned to the pool and sequences never removed: a block stays with its
// sequence until the allocator is destroyed. A block's storage is created on the first write
// into it with room for exactly block_size * kv_dim * 2 floats, so appending never reallocates
// it. Every failing operation leaves the allocator exactly as it was.
//
// Owns all its state. Not thread-safe: one task at a time, with exclusive access for the
// operations that change it.
class KvCachePagingAllocator {
 public:
  // A pool of `num_blocks` free blocks with ids 0 .. num_blocks - 1 and no sequences or storage.
  // Preconditions: block_size >= 1 and kv_dim >= 1.
  KvCachePagingAllocator(std::uint64_t num_blocks, std::uint64_t block_size, std::uint64_t kv_dim);

  // Registers a new, empty sequence. Fails with "Sequence {id} already exists".
  Result<void> allocate_sequence(std::uint64_t seq_id);

  // Stores one token's key and value vectors at the end of the sequence, taking the lowest free
  // block when the sequence's last block is full. Fails, in this order of checks, with
  // "KV dimension mismatch: expected {kv_dim}", "Sequence {id} not found" or
  // "KV-Cache Out of Memory: All {num_blocks} blocks allocated".
  Result<void> append_token(std::uint64_t seq_id, std::span<const float> key,
                            std::span<const float> value);

  // Registers `seq_id` and appends `num_tokens` tokens whose key and value are KV_CACHE_KV_DIM
  // floats of 0.1,
  // stopping at the first failure (no rollback: what was appended before it stays). Returns the
  // fragmentation ratio.
  Result<float> simulate_sequence(std::uint64_t seq_id, std::uint64_t num_tokens);

  // The number of free blocks in the pool.
  std::uint64_t free_block_count() const;

  // The fraction of reserved storage left unused by fragmentation: always 0.0, since blocks are
  // fixed-size pages.
  float fragmentation_ratio() const;

  // Read-only views of the state, for inspection.
  const std::vector<PhysicalBlock>& blocks() const { return blocks_; }
  const std::unordered_map<std::uint64_t, SequenceBlockTable>& sequences() const {
    return sequences_;
  }
  const std::unordered_map<BlockKey, std::vector<float>, BlockKeyHash>& kv_storage() const {
    return kv_storage_;
  }
  std::uint64_t block_size() const { return block_size_; }
  std::uint64_t num_blocks() const { return num_blocks_; }
  std::uint64_t kv_dim() const { return kv_dim_; }

 private:
  // Appends one token to `table`, a registered sequence, for key and value vectors already known
  // to hold kv_dim floats each: into the sequence's last block while it has room, else into the
  // lowest free block, which joins the sequence's block table. `last_storage`, when not null, is
  // the storage of the sequence's last block, which a caller appending several tokens in a row
  // may pass to spare the storage lookup. Returns the storage written, or the out-of-memory error
  // with nothing changed.
  Result<std::vector<float>*> append_to(SequenceBlockTable& table, std::span<const float> key,
                                        std::span<const float> value,
                                        std::vector<float>* last_storage);

  // The error of a key or value vector that does not hold kv_dim floats.
  Error dimension_mismatch() const;

  std::vector<PhysicalBlock> blocks_;
  std::unordered_map<std::uint64_t, SequenceBlockTable> sequences_;
  std::unordered_map<BlockKey, std::vector<float>, BlockKeyHash> kv_storage_;
  std::uint64_t block_size_;
  std::uint64_t num_blocks_;
  std::uint64_t kv_dim_;
};

}  // namespace qv

#endif  // QV_LOCAL_INFERENCE_ENGINE_KV_CACHE_PAGING_ALLOCATOR_H_
