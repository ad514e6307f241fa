// Construction and identity of a Router.
#include "router/router.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <utility>

#include "config/saturating.hpp"
#include "config/tuning.hpp"
#include "link/e2e_ack.hpp"
#include "queue/packet_paths.hpp"
#include "services/p2p_streams.hpp"

namespace vrelmox {
namespace {

// Process-wide count of Routers built; the first gets 1. Distinguishes nodes of one name.
std::atomic<std::uint32_t> g_router_instances{1};

// The clock milliseconds a Router's birth is counted from. The built-in clock counts from its own
// creation, so it reads about 0 when any Router is built, in every process, and every process
// numbers its Routers from 1: the first Routers of one name in two processes would carry the
// same birth and the same owner hash, and each would take the other's address records for its
// own coming back, so neither would ever yield the name. On that clock the birth is read from the
// system's wall clock instead, which tells Routers of different processes apart and orders them
// by when they were built. A clock the host gives is its own and is read as it is.
std::uint64_t birth_reading_ms(const Clock& clock) {
  if (dynamic_cast<const MonotonicClock*>(&clock) == nullptr) return clock.now_ms();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() > 0 ? static_cast<std::uint64_t>(since_epoch.count()) : 0;
}

// A birth is the clock's milliseconds times a million, plus a part that tells apart Routers
// born in the same millisecond: the process's own random draw below a million (made once) plus
// the Router's instance number, so that in one process a Router built later at the same reading
// is younger. Two processes number their Routers alike and their clocks may read alike (the
// host's clocks often start at 0): without the draw two Routers of one name built at the same
// reading in two processes would carry the same birth and owner hash, and each would take the
// other's address records for its own. Which of two processes that began within a millisecond or
// two of each other is the older is the draw's to say; both ends compare the same numbers.
constexpr std::uint64_t kBirthPerMs = 1'000'000;

std::uint64_t process_birth_draw() {
  static const std::uint64_t draw = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32 | device()) % kBirthPerMs;
  }();
  return draw;
}

std::uint64_t birth_stamp(std::uint64_t clock_ms, std::uint32_t instance) {
  return saturating_add(saturating_mul(clock_ms, kBirthPerMs),
                        process_birth_draw() + std::uint64_t{instance});
}

}  // namespace

Router::Router(RouterConfig config, std::unique_ptr<Clock> clock, SharedString sender,
               std::uint32_t instance_number)
    : sender_id_(std::move(sender)),
      state_(config.memory()),
      clock_(checked_clock(std::move(clock))),
      isr_rx_queue_(config.max_queue_budget, config.starting_queue_size, config.queue_grow_step),
      config_(std::move(config)),
      instance_number_(instance_number),
      e2e_key_id_(config_.e2e_key_id) {
  own_sender_tag_.store(sender_tag(**sender_id_.lock()), std::memory_order_relaxed);
  if (config_.handlers) {
    for (const EndpointHandler& handler : *config_.handlers) {
      served_endpoints_.push_back(handler.endpoint);
      if (handler.kind == EndpointHandler::Kind::Packet) {
        packet_endpoints_.push_back(handler.endpoint);
      }
    }
  }
  served_endpoints_ = paths::sorted_unique(served_endpoints_);
  packet_endpoints_ = paths::sorted_unique(packet_endpoints_);
}

std::shared_ptr<Router> Router::from_config(RouterConfig config, std::unique_ptr<Clock> clock) {
  if (!clock) throw Panic("router needs a clock");
  if (config.hostname && !node_name_usable(*config.hostname)) throw Panic("router needs a name");
  SharedString sender = config.hostname ? make_shared_string(*config.hostname)
                                        : make_shared_string(DeviceIdentifier::get());
  const std::uint32_t instance = g_router_instances.fetch_add(1);
  const std::uint64_t owner_hash = sender_hash(*sender) ^ std::uint64_t{instance};
  const std::uint32_t address = config.address_mode != 0 && config.requested_address != 0
                                    ? config.requested_address
                                    : node_address_from_sender_id(*sender);
  const std::uint64_t birth_ms = birth_stamp(birth_reading_ms(*clock), instance);
  const std::uint64_t filed_ms = clock->now_ms();

  NodeIdentity identity;
  identity.address_mode = config.address_mode;
  identity.configured_address = config.requested_address;
  identity.hostname = sender;
  identity.birth_ms = birth_ms;
  identity.owner_hash = owner_hash;
  identity.address = address;
  identity.requested_address = config.address_mode != 0 ? config.requested_address : 0;

  const std::optional<TimeSyncConfig> timesync = config.timesync;
  std::shared_ptr<Router> router(new Router(std::move(config), std::move(clock), sender, instance));
  {
    auto state = router->state_.lock();
    file_own_identity(state->books, NodeIdentity{}, identity, filed_ms);
    state->identity = identity;
    state->tables.topology.set_owner(*sender);
    state->p2p.stream_id_counter = first_p2p_stream_id();
  }
  router->lock_timesync()->configure(timesync, *sender);
  return router;
}

Result<std::shared_ptr<Router>> Router::try_from_config(RouterConfig config,
                                                        std::unique_ptr<Clock> clock) {
  if (!config.memory().valid()) return fail(CoreError::bad_arg());
  if (config.hostname && !node_name_usable(*config.hostname)) return fail(CoreError::bad_arg());
  return from_config(std::move(config), std::move(clock));
}

Router::KeptSender& Router::kept_sender() {
  // Read for every packet the node builds or checks for its address: each thread keeps the last
  // id it read of a few Routers, valid while the Router's sender generation stays the same. The
  // generation is read before the value, and a rename raises it under the sender-id lock after
  // storing the new value, so a kept id is never older than the generation read.
  thread_local std::array<KeptSender, 4> kept;
  KeptSender& slot = kept[instance_number_ % kept.size()];
  const std::uint64_t generation = sender_generation_.load(std::memory_order_acquire);
  if (slot.instance == instance_number_ && slot.generation == generation) [[likely]] {
    return slot;
  }
  return keep_sender(slot);
}

Router::KeptSender& Router::keep_sender(KeptSender& slot) {
  auto sender = sender_id_.lock();
  slot = KeptSender{instance_number_, sender_generation_.load(std::memory_order_relaxed), *sender,
                    nullptr, sender_hash(**sender)};
  return slot;
}

SharedString Router::sender_id() { return kept_sender().sender; }

const SharedString& Router::e2e_ack_sender() {
  // Made once per sender id and thread: every delivered packet that asks for an end-to-end
  // acknowledgement needs it.
  KeptSender& kept = kept_sender();
  if (!kept.e2e_ack_sender) kept.e2e_ack_sender = e2e_ack_sender_of(kept.sender);
  return kept.e2e_ack_sender;
}

std::uint32_t Router::current_address() {
  return state_.lock()->identity.address;
}

NodeIdentity Router::identity() {
  return state_.lock()->identity;
}

Status Router::set_sender_id(std::string_view id) {
  if (!node_name_usable(id)) return fail(CoreError::bad_arg());
  SharedString name = make_shared_string(id);
  const std::uint64_t now = clock_->now_ms();
  IdentityChange change;
  {
    auto state = state_.lock();
    NodeIdentity next = state->identity;
    next.hostname = name;
    next.owner_hash = sender_hash(*name);
    if (next.address_mode == 0) {
      next.address = node_address_from_sender_id(*name);
      next.requested_address = 0;
    }
    rejoin_discovery(state->discovery, now);
    change = update_identity(*state, std::move(next), 0, now);
  }
  // An identity callback's error has nowhere to go: the new name stands.
  (void)invoke_callback_list(config_.identity_callbacks, change);
  return {};
}

IdentityChange Router::update_identity(RouterState& state, NodeIdentity identity,
                                       std::uint8_t reason, std::uint64_t now_ms) {
  SharedString old_hostname = state.identity.hostname;
  const std::uint32_t old_address = state.identity.address;
  file_own_identity(state.books, state.identity, identity, now_ms);
  SharedString new_hostname = identity.hostname;
  const std::uint32_t new_address = identity.address;
  state.identity = std::move(identity);
  state.tables.topology.set_owner(*new_hostname);
  {
    auto sender = sender_id_.lock();
    *sender = new_hostname;
    own_sender_tag_.store(sender_tag(*new_hostname), std::memory_order_relaxed);
    sender_generation_.fetch_add(1, std::memory_order_release);
  }
  reset_announce_schedule(state.discovery, now_ms);
  return IdentityChange{std::move(old_hostname), std::move(new_hostname), old_address, new_address,
                        reason};
}

}  // namespace vrelmox
