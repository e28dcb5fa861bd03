#include "quant/kv_cache_paging_allocator.h"

#include <array>
#include <string>

namespace qv {

KvCachePagingAllocator::KvCachePagingAllocator(std::uint64_t num_blocks, std::uint64_t block_size,
                                               std::uint64_t kv_dim)
    : block_size_(block_size), num_blocks_(num_blocks), kv_dim_(kv_dim) {
  blocks_.reserve(num_blocks);
  for (std::uint64_t id = 0; id < num_blocks; ++id) {
    blocks_.push_back(
        PhysicalBlock{.block_id = id, .block_size = block_size, .ref_count = 0, .is_free = true});
  }
}

Result<void> KvCachePagingAllocator::allocate_sequence(std::uint64_t seq_id) {
  if (sequences_.contains(seq_id)) {
    return Error("Sequence " + std::to_string(seq_id) + " already exists");
  }
  sequences_.emplace(seq_id,
                     SequenceBlockTable{.block_ids = {}, .seq_id = seq_id, .num_tokens = 0});
  return {};
}

Error KvCachePagingAllocator::dimension_mismatch() const {
  return Error("KV dimension mismatch: expected " + std::to_string(kv_dim_));
}

Result<void> KvCachePagingAllocator::append_token(std::uint64_t seq_id, std::span<const float> key,
                                                  std::span<const float> value) {
  if (key.size() != kv_dim_ || value.size() != kv_dim_) return dimension_mismatch();
  const auto found = sequences_.find(seq_id);
  if (found == sequences_.end()) {
    return Error("Sequence " + std::to_string(seq_id) + " not found");
  }
  Result<std::vector<float>*> appended = append_to(found->second, key, value, nullptr);
  if (!appended.ok()) return appended.error();
  return {};
}

Result<std::vector<float>*> KvCachePagingAllocator::append_to(SequenceBlockTable& table,
                                                              std::span<const float> key,
                                                              std::span<const float> value,
                                                              std::vector<float>* last_storage) {
  // Pick the target block without changing anything yet, so that a full pool leaves the
  // allocator as it was.
  const std::uint64_t logical_block = table.num_tokens / block_size_;
  PhysicalBlock* fresh = nullptr;
  std::uint64_t target = 0;
  std::vector<float>* storage = nullptr;
  if (logical_block < table.block_ids.size()) {
    // Tokens only ever go to the last block of a sequence, so a caller's cached storage of the
    // last block is the target's.
    target = table.block_ids[logical_block];
    storage = last_storage;
  } else {
    for (PhysicalBlock& block : blocks_) {
      if (block.is_free) {
        fresh = &block;
        break;
      }
    }
    if (fresh == nullptr) {
      return Error("KV-Cache Out of Memory: All " + std::to_string(num_blocks_) +
                   " blocks allocated");
    }
    target = fresh->block_id;
  }

  if (storage == nullptr) {
    auto [slot, created] = kv_storage_.try_emplace(BlockKey{0, target});
    storage = &slot->second;
    // The block's whole room at once: the token appends below never reallocate it.
    if (created) storage->reserve(block_size_ * kv_dim_ * 2);
  }
  if (fresh != nullptr) {
    table.block_ids.push_back(target);
    fresh->is_free = false;
    fresh->ref_count = 1;
  }
  storage->insert(storage->end(), key.begin(), key.end());
  storage->insert(storage->end(), value.begin(), value.end());
  ++table.num_tokens;
  return storage;
}

Result<float> KvCachePagingAllocator::simulate_sequence(std::uint64_t seq_id,
                                                        std::uint64_t num_tokens) {
  if (Result<void> registered = allocate_sequence(seq_id); !registered.ok()) {
    return registered.error();
  }
  // The simulated token: always KV_CACHE_KV_DIM floats, whatever kv_dim is.
  std::array<float, KV_CACHE_KV_DIM> token;
  token.fill(0.1f);
  if (num_tokens == 0) return fragmentation_ratio();
  // Every append of the loop is append_token for seq_id with this token; the checks whose
  // outcome cannot change from one token to the next (the vector length, the registered
  // sequence) are made once, and each append reuses the storage of the previous one.
  if (token.size() != kv_dim_) return dimension_mismatch();
  SequenceBlockTable& table = sequences_.at(seq_id);
  std::vector<float>* last_storage = nullptr;
  // Ends at the first failure; the pool is finite, so a huge count fails after at most
  // num_blocks * block_size appends instead of running through the count.
  for (std::uint64_t i = 0; i < num_tokens; ++i) {
    Result<std::vector<float>*> appended = append_to(table, token, token, last_storage);
    if (!appended.ok()) return appended.error();
    last_storage = appended.value();
  }
  return fragmentation_ratio();
}

std::uint64_t KvCachePagingAllocator::free_block_count() const {
  std::uint64_t count = 0;
  for (const PhysicalBlock& block : blocks_) {
    if (block.is_free) ++count;
  }
  return count;
}

float KvCachePagingAllocator::fragmentation_ratio() const { return 0.0f; }

}  // namespace qv
