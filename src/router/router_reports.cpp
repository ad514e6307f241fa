// Failure reports: a local handler that failed on every attempt, a side's transmit callback that
// refused a packet, or a packet that could not be made ready for a side (packed or sealed), is
// reported inside the network as an error-type packet addressed to the failed packet's other
// endpoints; when none can take it the text goes to standard error.
#include <string>
#include <utility>

#include "config/registry.hpp"
#include "config/stderr_lines.hpp"
#include "queue/packet_paths.hpp"
#include "router/router.hpp"
#include "wire_format/compression.hpp"

namespace vrelmox {

SharedBytes error_type_payload(std::string_view text) {
  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const DataTypeInfo info = SchemaRegistry::global().data_type_info(kTypeError);
  if (!info.shape.is_static()) return make_shared_bytes(data, text.size());
  // A peer's schema may have made the error type Static: exactly its size, cut or zero-filled.
  const std::uint64_t size = data_type_static_size(kTypeError);
  if (size > kMaxWirePayloadBytes) return make_shared_bytes(data, 0);
  std::vector<std::uint8_t> payload(size, 0);
  std::copy_n(data, std::min<std::uint64_t>(size, text.size()), payload.begin());
  return make_shared_bytes(std::move(payload));
}

namespace {

// The report's text: what failed, on which device, and the error's debug text.
std::string failure_text(std::optional<std::uint32_t> endpoint, SendFailure send,
                         std::string_view sender, const CoreError& error) {
  std::string text;
  if (endpoint) {
    text = "Handler for endpoint " + endpoint_display_name(*endpoint) + " failed";
  } else if (send == SendFailure::TxCallback) {
    text = "TX Handler failed";
  } else {
    // No transmit callback ran: the packet itself could not be made ready for the side.
    text = "Packet not sent";
  }
  text.append(" on device ").append(sender).append(": ").append(error.debug_text());
  return text;
}

}  // namespace

// The common body of both report forms.
Status Router::report_failure(const FailedPacket& failed, std::optional<std::uint32_t> endpoint,
                              const CoreError& error, bool from_queue,
                              std::optional<std::uint64_t> avoid_side, SendFailure send) {
  const SharedString sender = sender_id();
  const std::string text = failure_text(endpoint, send, *sender, error);
  // A report that itself failed is not reported again: no report streams, no recursion.
  if (failed.data_type == kTypeError && failed.sender == *sender) {
    write_stderr_line(text);
    return {};
  }

  std::vector<std::uint32_t> all = paths::sorted_unique(failed.endpoints);
  std::vector<std::uint32_t> targets;
  for (std::uint32_t id : all) {
    if (id == kEndpointTimeSync || id == kEndpointDiscovery) continue;
    const std::uint32_t one[] = {id};
    if (has_local_handler(one)) targets.push_back(id);
  }
  if (endpoint) {
    std::erase(targets, *endpoint);
    if (targets.empty()) {
      targets = std::move(all);
      std::erase(targets, *endpoint);
    }
  }
  if (targets.empty()) {
    write_stderr_line(text);
    return {};
  }

  const std::uint64_t timestamp = stamp_now();
  const SharedBytes payload = error_type_payload(text);
  auto report = Packet::create(kTypeError, targets, *sender, timestamp, next_packet_id(),
                               paths::bytes_of(payload));
  if (!report) return fail(report.error());
  TxItem item{TxItem::Routed{PacketForm(std::move(*report)), avoid_side}};
  if (from_queue) return enqueue_tx_item(std::move(item), false);
  return send_tx_item(std::move(item), false, false);
}

Status Router::report_handler_failure(const Packet& packet, std::optional<std::uint32_t> endpoint,
                                      CoreError error, bool from_queue,
                                      std::optional<std::uint64_t> avoid_side, SendFailure send) {
  return report_failure({packet.data_type(), packet.sender_view(), packet.endpoints()}, endpoint,
                        error, from_queue, avoid_side, send);
}

Status Router::report_handler_failure_packed(const PacketHeader& header,
                                             std::optional<std::uint32_t> endpoint, CoreError error,
                                             bool from_queue,
                                             std::optional<std::uint64_t> avoid_side,
                                             SendFailure send) {
  const std::string_view sender = header.sender ? std::string_view(*header.sender) : "";
  return report_failure({header.data_type, sender, *header.endpoints}, endpoint, error, from_queue,
                        avoid_side, send);
}

}  // namespace vrelmox
