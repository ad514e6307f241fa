// Wire source addresses: the 32-bit number a packed packet carries in place of its sender's
// name, and the process-wide book that maps the addresses this process has packed back to names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "config/shared.hpp"

namespace vrelmox {

// The book keeps at most this many addresses; recording one more drops the oldest entry. Peers
// can make a node pack (forward) packets of any number of senders, so the book must be bounded.
inline constexpr std::size_t kWireAddressBookCapacity = 4096;

// Hash of the sender's UTF-8 bytes; never 0 (a result of 0 or 1 becomes 1). A sender known only
// by its wire address (unnamed_wire_address) keeps that address.
std::uint32_t wire_source_address(std::string_view sender);
// The address of a sender this process knows only by the wire address its packets carried:
// "@addr:" and a number above 1 in decimal, the name address_book_lookup gives an address it does
// not know; none for any other name. Such a sender is packed again with that same address and
// never recorded in the book, so a packet a node forwards keeps its sender whichever process
// packs it (and the address takes the sender's name once the process learns it).
std::optional<std::uint32_t> unnamed_wire_address(std::string_view sender);
// The same for a shared sender (null reads as ""); a thread asking for one sender's packets
// again and again hashes its name once.
std::uint32_t wire_source_address_of(const SharedString& sender);

// Records `sender` under `address` unless the address is already known (the first name stays).
void address_book_record(std::uint32_t address, std::string_view sender);
// Same, sharing the caller's string instead of copying it.
void address_book_record(std::uint32_t address, const SharedString& sender);

// wire_source_address of `sender` (null reads as ""), recorded like address_book_record. Packing
// calls this for every packet: a thread that packs for the same sender string again and again
// computes the hash once and takes the book's lock again only after the book evicted an entry.
std::uint32_t address_book_record_sender(const SharedString& sender);

// The name recorded under `address`, or "@addr:" and the address in decimal. The result is
// shared and immutable: a known name is handed out without copying.
SharedString address_book_lookup(std::uint32_t address);
// The name this thread's cache of the book keeps for `address`, read in place: valid until the
// thread's next call into the book, and null when the cache does not hold it (address_book_lookup
// then reads the book). A caller that only looks at the name takes no share of it.
const SharedString* address_book_kept_name(std::uint32_t address);
// How many times the book has let an entry go. A name found in the book for an address stays that
// address's name while the count stays what it was before the name was found (an entry is never
// replaced while it is in the book), so a reader may keep the name until the count moves.
std::uint64_t address_book_generation();

}  // namespace vrelmox
