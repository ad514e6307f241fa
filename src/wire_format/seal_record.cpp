#include "wire_format/seal_record.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace vrelmox {
namespace {

// A 64-bit digest of byte strings, eight bytes a step. It only has to tell apart what one
// process seals within the record's window; it is no cryptographic hash.
class Digest {
 public:
  explicit Digest(std::uint64_t seed) : h_(seed) {}
  Digest& add(std::uint64_t v) {
    h_ = (h_ ^ v) * 0x9E3779B97F4A7C15ull;
    h_ ^= h_ >> 29;
    return *this;
  }
  Digest& add(std::span<const std::uint8_t> bytes) {
    add(bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + i, 8);
      add(word);
    }
    std::uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    return add(tail);
  }
  std::uint64_t value() const { return h_ ^ (h_ >> 31); }

 private:
  std::uint64_t h_;
};

struct SealRecord {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> plaintexts;  // seal key -> plaintext digest
  std::deque<std::uint64_t> order;                              // seal keys, oldest first
};

SealRecord& seal_record() {
  static SealRecord* record = new SealRecord();  // outlives every node, never destroyed
  return *record;
}

}  // namespace

Status record_seal(std::uint32_t key_id, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  const std::uint64_t key = Digest(0x5EA1ull).add(key_id).add(nonce).add(aad).value();
  const std::uint64_t digest = Digest(0x9A7Dull).add(plaintext).value();
  SealRecord& record = seal_record();
  std::lock_guard lock(record.mutex);
  auto [at, inserted] = record.plaintexts.try_emplace(key, digest);
  if (!inserted) {
    if (at->second != digest) return fail(seal_nonce_reused_error());
    return {};
  }
  record.order.push_back(key);
  if (record.order.size() > kSealRecordCapacity) {
    record.plaintexts.erase(record.order.front());
    record.order.pop_front();
  }
  return {};
}

}  // namespace vrelmox
