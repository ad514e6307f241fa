// Immutable, reference-counted strings and byte buffers shared by packets, queues and tables
// without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrelmox {

using SharedString = std::shared_ptr<const std::string>;
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedString make_shared_string(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

inline SharedBytes make_shared_bytes(const std::uint8_t* data, std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
}

inline SharedBytes make_shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace vrelmox
