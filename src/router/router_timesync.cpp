// The Router's network time service: it reads its clock and sender id, takes the time sync lock
// (alone: never with the state lock) for the service's decisions over its state, and sends,
// queues or forwards what they call for after releasing it. The clock's readings are the node's
// checked ones (CheckedClock): a single bad reading never reaches the service, and a step of the
// host clock reaches it as a reading the service follows.
#include <array>
#include <utility>

#include "config/registry.hpp"
#include "router/router.hpp"
#include "timesync/timesync_packets.hpp"

namespace vrelmox {

Result<bool> Router::poll_timesync() {
  const ClockReading now = clock_->reading();
  const SharedString me = sender_id();
  std::optional<TimeSyncPollPlan> plan;
  {
    auto timesync = lock_timesync();
    timesync->set_own_name(*me);
    plan = plan_timesync_poll(*timesync, now.ms, now.ns, now.host_ms);
  }
  if (!plan) return false;
  bool queued = false;
  if (plan->announce_priority) {
    const std::uint64_t time_ms = plan->announce_time_ms;
    const std::array<std::uint64_t, 2> values = {*plan->announce_priority, time_ms};
    if (Status logged = log_queued_at_u64(kTypeTimeSyncAnnounce, time_ms, values.data(), 2);
        !logged) {
      return fail(logged.error());
    }
    queued = true;
  }
  if (plan->request) {
    const std::array<std::uint64_t, 2> values = {plan->request->sequence, plan->request->sent_ms};
    if (Status logged = log_queued_at_u64(kTypeTimeSyncRequest, stamp_now(), values.data(), 2);
        !logged) {
      return fail(logged.error());
    }
    // Pending only once queued: a REQUEST that never left awaits no answer.
    record_pending_request(*lock_timesync(), *plan->request);
    queued = true;
  }
  return queued;
}

Status Router::handle_time_sync(const Packet& packet, SourceSide source, bool from_queue) {
  auto pass_on = [&] { return forward_received(PacketForm(packet), source, from_queue); };
  // A Router built without time sync relays the packets of others, whatever it was configured
  // with since.
  if (!config_.timesync) return pass_on();
  const ClockReading now = clock_->reading();
  const SharedString me = sender_id();

  auto timesync = lock_timesync();
  timesync->set_own_name(*me);
  const std::uint64_t now_ms = now.ms;
  const std::uint64_t now_ns = now.ns;
  const TimeSyncHeard heard{packet.sender_view(), config_.timesync->source_timeout_ms, now_ms,
                            now_ns};
  const std::optional<bool> own_time = receive_timesync_upkeep(*timesync, now_ms, now_ns);
  if (!own_time) return {};  // disabled since construction: consumed

  switch (packet.data_type()) {
    case kTypeTimeSyncAnnounce: {
      auto values = time_sync_values(packet, kTimeAnnounceValues);
      if (!values) return fail(values.error());
      apply_time_announce(*timesync, heard, *me, (*values)[0], (*values)[1], *own_time);
      timesync.unlock();
      // An announcement may make this node announce or request at once.
      if (auto polled = poll_timesync(); !polled) return fail(polled.error());
      return pass_on();
    }
    case kTypeTimeSyncRequest: {
      // Every node that is its own source answers, whoever the request was meant for.
      if (!timesync->tracker->announce_priority(now_ms, *own_time)) {
        timesync.unlock();
        return pass_on();
      }
      auto values = time_sync_values(packet, kTimeRequestValues);
      if (!values) return fail(values.error());
      const std::uint64_t answer = time_request_answer(*timesync, now_ms, now_ns, now.host_ms);
      timesync.unlock();
      if (Status replied = send_time_sync_reply({(*values)[0], (*values)[1], answer, answer},
                                                source, from_queue);
          !replied) {
        return replied;
      }
      return pass_on();
    }
    case kTypeTimeSyncResponse: {
      auto values = time_sync_values(packet, kTimeResponseValues);
      if (!values) return fail(values.error());
      const TimeResponse response{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
      (void)apply_time_response(*timesync, heard, response, config_.timesync->priority);
      timesync.unlock();
      return pass_on();
    }
    default:
      timesync.unlock();
      return pass_on();
  }
}

Status Router::send_time_sync_reply(const std::array<std::uint64_t, 4>& values, SourceSide arrival,
                                    bool queue) {
  auto response = make_time_sync_response(*sender_id(), stamp_now(), values);
  if (!response) return fail(response.error());
  PacketForm packet(std::move(*response));
  TxItem item = arrival ? TxItem{TxItem::ToSide{std::nullopt, std::move(packet), *arrival}}
                        : TxItem{TxItem::Routed{std::move(packet)}};
  if (queue) return enqueue_tx_item(std::move(item), true);
  return send_tx_item(std::move(item), true, false);
}

std::optional<NetworkTime> Router::network_time() {
  // A node that keeps no time (the usual case without time sync) has none: answered without
  // the lock or a clock reading, which stamping each packet would otherwise take for nothing.
  if (!timesync_keeps_time_.load(std::memory_order_acquire)) return std::nullopt;
  // One reading serves the upkeep and the read: the upkeep steers the clock at that instant and
  // the read shows its value there.
  const ClockReading now = clock_->reading();
  const SharedString me = sender_id();
  auto timesync = lock_timesync();
  timesync->set_own_name(*me);
  (void)refresh_timesync(*timesync, now.ms, now.ns);
  return read_network_time(*timesync, now.ns);
}

std::optional<std::uint64_t> Router::network_stamp() {
  if (!timesync_keeps_time_.load(std::memory_order_acquire)) return std::nullopt;
  const ClockReading now = clock_->reading();
  const SharedString me = sender_id();
  auto timesync = lock_timesync();
  timesync->set_own_name(*me);
  const std::optional<TimeSyncUpkeep> upkeep = refresh_timesync(*timesync, now.ms, now.ns);
  const std::optional<NetworkTime> network = read_network_time(*timesync, now.ns);
  if (network && network->unix_time_ms) return network->unix_time_ms;
  // A node that is its own time source stamps the time it announces.
  if (upkeep && is_local(upkeep->selection)) {
    return time_request_answer(*timesync, now.ms, now.ns, now.host_ms);
  }
  return std::nullopt;
}

void Router::configure_timesync(const std::optional<TimeSyncConfig>& config) {
  const SharedString me = sender_id();
  lock_timesync()->configure(config, *me);
}

void Router::set_local_network_clock(const CivilDateTime& dt) {
  // The clock is read before the lock (it may be host code that calls back into this Router);
  // the date-time holds at that instant.
  const ClockReading now = clock_->reading();
  auto timesync = lock_timesync();
  vrelmox::set_local_network_clock(*timesync, dt, now.ms, now.ns);
}

std::vector<std::string> Router::own_timesync_sources(const std::string& sender,
                                                      std::uint64_t now_ms, std::uint64_t now_ns) {
  auto timesync = lock_timesync();
  timesync->set_own_name(sender);
  if (!own_announce_priority(*timesync, now_ms, now_ns)) return {};
  return {sender};
}

}  // namespace vrelmox
