#include "c_api/packet_view.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "c_api/args.hpp"
#include "config/registry.hpp"

namespace vrelmox::capi {
namespace {

// What a thread learnt from the views it built packets from last: the schema facts of a type
// and of an endpoint list (kept while the registry's change count stays the same), and the
// shared sender and endpoint list those packets hold. A program that sends or packs one kind of
// packet again and again looks nothing up under the registry's lock and allocates no sender or
// endpoint list for it.
struct ViewMemo {
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  std::uint64_t type_generation = kNever;
  std::uint32_t type = 0;
  bool type_registered = false;
  WireShape shape;
  SharedIdList defaults;  // the type's default endpoint list

  std::uint64_t endpoints_generation = kNever;
  std::vector<std::uint32_t> endpoint_ids;
  SharedIdList endpoints;  // null: not every id of endpoint_ids is registered

  SharedString sender;
};

thread_local ViewMemo t_memo;

const SharedString& empty_sender() {
  static const SharedString empty = make_shared_string("");
  return empty;
}

// The type's facts at `generation`.
void learn_type(ViewMemo& memo, const SchemaRegistry& registry, std::uint32_t type,
                std::uint64_t generation) {
  registry.with_tables([&](const SchemaTables& tables) {
    const DataTypeInfo* info = tables.data_type(type);
    memo.type_registered = info != nullptr;
    memo.shape = info ? info->shape : WireShape{};
    memo.defaults = info ? info->endpoints : nullptr;
  });
  memo.type = type;
  memo.type_generation = generation;
}

// The shared list of `ids` when every id is a registered endpoint, else null. The type's default
// list is shared as it is when the ids equal it.
const SharedIdList& registered_endpoints(ViewMemo& memo, const SchemaRegistry& registry,
                                         std::span<const std::uint32_t> ids,
                                         std::uint64_t generation) {
  if (memo.endpoints_generation == generation && std::ranges::equal(memo.endpoint_ids, ids)) {
    return memo.endpoints;
  }
  const bool registered = registry.with_tables([&](const SchemaTables& tables) {
    return std::ranges::all_of(ids, [&](std::uint32_t id) { return tables.endpoint(id); });
  });
  SharedIdList list;
  if (registered) {
    if (memo.defaults && std::ranges::equal(*memo.defaults, ids)) {
      list = memo.defaults;
    } else {
      list = std::make_shared<const std::vector<std::uint32_t>>(ids.begin(), ids.end());
    }
  }
  memo.endpoint_ids.assign(ids.begin(), ids.end());
  memo.endpoints = std::move(list);
  memo.endpoints_generation = generation;
  return memo.endpoints;
}

// The shared sender text of the view's bytes; null when they are not UTF-8.
const SharedString* sender_of(ViewMemo& memo, const char* data, std::size_t len) {
  if (data == nullptr || len == 0) return &empty_sender();
  const std::string_view bytes(data, len);
  if (memo.sender && *memo.sender == bytes) return &memo.sender;
  auto text = utf8_arg(data, len);
  if (!text) return nullptr;
  memo.sender = make_shared_string(*text);
  return &memo.sender;
}

}  // namespace

std::optional<CheckedView> check_c_view(const PacketView& view) {
  const SchemaRegistry& registry = SchemaRegistry::global();
  ViewMemo& memo = t_memo;
  // Read before the lookups: a change racing with them can only make the memo look older.
  const std::uint64_t generation = registry.generation();
  if (memo.type_generation != generation || memo.type != view.ty) {
    learn_type(memo, registry, view.ty, generation);
  }
  if (!memo.type_registered) return std::nullopt;
  if ((view.endpoints == nullptr && view.num_endpoints != 0) ||
      (view.payload == nullptr && view.payload_len != 0)) {
    return std::nullopt;
  }
  std::span<const std::uint32_t> ids;
  if (view.num_endpoints != 0) ids = std::span(view.endpoints, view.num_endpoints);
  const SharedIdList& endpoints = registered_endpoints(memo, registry, ids, generation);
  if (!endpoints || endpoints->empty()) return std::nullopt;
  const SharedString* sender = sender_of(memo, view.sender, view.sender_len);
  if (!sender) return std::nullopt;
  if (view.data_size != view.payload_len) return std::nullopt;
  std::span<const std::uint8_t> payload;
  if (view.payload_len != 0) payload = std::span(view.payload, view.payload_len);
  if (!check_payload_shape(memo.shape, payload)) return std::nullopt;
  return CheckedView{view.ty, *sender, endpoints, payload, memo.shape};
}

std::optional<Packet> packet_from_c_view(const PacketView& view) {
  auto checked = check_c_view(view);
  if (!checked) return std::nullopt;
  auto packet = Packet::create_shared(
      checked->data_type, checked->endpoints, checked->sender, view.timestamp_ms, next_packet_id(),
      PacketPayload::copy_of(checked->payload), std::nullopt, nullptr, &checked->shape);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

}  // namespace vrelmox::capi
