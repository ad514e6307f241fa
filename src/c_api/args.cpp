#include "c_api/args.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace vrelmox::capi {

std::optional<std::string_view> intern_text(std::string_view text) {
  if (text.empty()) return std::string_view("", 0);
  // Never destroyed: pointers into it are handed to C and must outlive static destruction too.
  static auto* pool = new std::unordered_set<std::string>();
  static auto* mutex = new std::mutex();
  static std::size_t total = 0;
  std::lock_guard lock(*mutex);
  // Elements of an unordered_set never move, so views into them stay valid across inserts.
  if (auto it = pool->find(std::string(text)); it != pool->end()) return std::string_view(*it);
  if (text.size() > kTextPoolLimit - total) return std::nullopt;
  total += text.size();
  return std::string_view(*pool->emplace(text).first);
}

}  // namespace vrelmox::capi
