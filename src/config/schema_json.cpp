/*
 * Loads endpoint and data type definitions from a JSON document into the registry tables, as one
 * all-or-nothing step. SAX events drive a frame stack in the visitor, which fills one record at a
 * time and passes it to the loader when the record's bracket closes. The loader picks an id,
 * checks the byte budget and inserts at once, so later records can refer to earlier endpoints and
 * "endpoints" must come before "types". A refusal stops the parse, and the loader then erases what
 * it added and restores the id counters. Callers must hold the lock on the tables; the
 * SchemaRegistry entry points take it themselves.
 */
#include "config/schema_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/saturating.hpp"
#include "config/utf8.hpp"
#include "discovery/estimate.hpp"

namespace vrelmox {

namespace {

// Also the fallback when a parse stops without a loader error, and the text used when reading the
// file fails.
constexpr const char* kShapeError = "schema json";
constexpr const char* kBudgetError = "Schema exceeds maximum shared queue budget";
constexpr const char* kInputTooLarge = "Schema JSON exceeds bounded input size";
// Arrays and objects, the document's own object included, skipped values too.
constexpr int kMaxNesting = 127;

// Keys listed here get the same id in each document, whatever the registry's counters say. The
// match is exact and case-sensitive, against "rust" when the record has it and "name" otherwise:
// "Radio" gives 101, "radio" takes an automatic id.
struct FixedId {
  std::string_view key;
  std::uint32_t id;
};
constexpr FixedId kFixedEndpointIds[] = {{"SdCard", 100}, {"Radio", 101}, {"SoftwareBus", 102}};
constexpr FixedId kFixedTypeIds[] = {
    {"GpsData", 100},       {"ImuData", 101},     {"BatteryStatus", 102}, {"SystemStatus", 103},
    {"BarometerData", 104}, {"MessageData", 105}, {"Heartbeat", 106},     {"IpcMessage", 107},
};

template <std::size_t N>
std::optional<std::uint32_t> fixed_id(const FixedId (&table)[N], std::string_view key) {
  for (const auto& entry : table) {
    if (entry.key == key) return entry.id;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The streaming reader: nlohmann's SAX events drive a small stack of frames. Each record is
// built field by field and handed to the loader at its closing bracket; no tree is built.

using Json = nlohmann::json;

// A scalar JSON value as an event delivers it.
struct Scalar {
  // Negative carries no number because no field accepts one. An integer too large for 64 bits is
  // delivered by the parser as Float, so it fails the Unsigned checks instead of wrapping.
  enum class Kind { Null, Bool, Negative, Unsigned, Float, String } kind;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string* text = nullptr;  // String: the parser's buffer, may be moved from
};

// A value held back inside an element object until its "kind" is known.
struct HeldValue {
  // Absent means the key never came, which for "count" is as good as Null. Other covers booleans,
  // negatives, floats and containers: they are remembered but judged in finish_element, since a
  // Dynamic element ignores its count.
  enum class Kind { Absent, Null, Unsigned, String, Other } kind = Kind::Absent;
  std::uint64_t number = 0;
  std::string text;
  bool repeated = false;
};

enum class FrameKind {
  Document,
  EndpointList,
  TypeList,
  EndpointRecord,
  TypeRecord,
  Element,
  StringList,
  Skip,
};

// Field indices (also the order of the array form).
enum EndpointField { kEpRust, kEpName, kEpDescription, kEpLinkLocal, kEpBroadcast, kEpSkip };
// The values serve three purposes at once: bit number in Frame::seen, index in the array form, and
// index into kNames below. A new field must go before kTySkip, with kTypeFieldCount and kNames
// changed to match.
enum TypeField {
  kTyRust,
  kTyName,
  kTyDescription,
  kTyClass,
  kTyElement,
  kTyEndpoints,
  kTyReliable,
  kTyReliableMode,
  kTyPriority,
  kTyE2e,
  kTySkip
};
constexpr int kEndpointFieldCount = 5;
constexpr int kTypeFieldCount = 10;

// "description" and "doc" share one index and thus one seen bit, so a record that gives both is
// refused as a repeated key.
int JsonEndpointFieldVisitor(std::string_view key) {
  if (key == "rust") return kEpRust;
  if (key == "name") return kEpName;
  if (key == "description" || key == "doc") return kEpDescription;
  if (key == "link_local_only") return kEpLinkLocal;
  if (key == "broadcast_mode") return kEpBroadcast;
  return kEpSkip;
}

int JsonTypeFieldVisitor(std::string_view key) {
  static constexpr std::string_view kNames[] = {
      "rust",      "name",     "description",   "class",    "element",
      "endpoints", "reliable", "reliable_mode", "priority", "e2e_encryption"};
  if (key == "doc") return kTyDescription;
  for (int i = 0; i < kTypeFieldCount; ++i) {
    if (key == kNames[i]) return i;
  }
  return kTySkip;
}

// Element field slots while reading an element object or array.
enum ElementSlot { kElKind, kElDataType, kElCount, kElDrop };
// Unknown lasts from the opening bracket until "kind" has been read; an element that closes while
// still Unknown is refused.
enum class ElementVariant { Unknown, Static, Dynamic };

std::optional<ElementVariant> JsonElementVariantVisitor(std::string_view text) {
  if (text == "Static") return ElementVariant::Static;
  if (text == "Dynamic") return ElementVariant::Dynamic;
  return std::nullopt;
}

// One open container, or one whole skipped subtree. Object frames use pending and seen, array
// frames use position, and Skip frames use only skip_depth.
struct Frame {
  FrameKind kind;
  bool array_form = false;
  int pending = -1;        // object form: the field whose value comes next (-1: a key comes)
  int position = 0;        // array form: index of the next item
  std::uint32_t seen = 0;  // object form: fields already given
  int skip_depth = 0;      // Skip: open containers still to close
};

// Each handler returns false to stop the parse, so a false return is the sole sign of a shape
// error; loader_.error is set only when the loader refused a record. Records and elements never
// nest within their own kind, so a single endpoint_, type_ and set of held values is enough, reset
// at each opening bracket.
class SchemaDocumentVisitor {
 public:
  explicit SchemaDocumentVisitor(SchemaLoader& loader) : loader_(loader) {}

  // nlohmann SAX interface.
  bool null() { return scalar(Scalar{Scalar::Kind::Null}); }
  bool boolean(bool value) { return scalar(Scalar{Scalar::Kind::Bool, value}); }
  bool number_integer(Json::number_integer_t value) {
    // "-0" arrives here as 0; it is a non-negative integer.
    if (value >= 0) return scalar(Scalar{Scalar::Kind::Unsigned, false, std::uint64_t(value)});
    // The value itself is dropped: the kind alone is enough to have it refused where an unsigned
    // number is needed, or ignored under a skipped key.
    return scalar(Scalar{Scalar::Kind::Negative});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar(Scalar{Scalar::Kind::Unsigned, false, value});
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(Scalar{Scalar::Kind::Float});
  }
  bool string(Json::string_t& value) {
    Scalar s{Scalar::Kind::String};
    // The pointer is valid only during this event, so a handler that keeps the text must move it
    // out before returning.
    s.text = &value;
    return scalar(s);
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(Json::string_t& key) { return on_key(key); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // True once the top-level object has been opened and closed again, which tells a complete
  // document from one that stopped early.
  bool finished() const { return started_ && stack_.empty(); }

 private:
  // ---- events ----

  bool open(bool object) {
    // Counted before the frame is looked at, so skipped subtrees are limited too: the 127th nested
    // container is accepted and the 128th is refused.
    if (++depth_ > kMaxNesting) return false;
    if (stack_.empty()) {
      if (started_ || !object) return false;  // the top level must be one object
      started_ = true;
      stack_.push_back(Frame{FrameKind::Document});
      return true;
    }
    // This reference dies when push_back grows the vector, so each case reads and updates top
    // before it pushes a new frame.
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        ++top.skip_depth;
        return true;
      case FrameKind::Document: {
        // Taking the pending key resets it to -1, ready for the next key. For example, "endpoints"
        // set 0 in on_key, and its opening bracket turns that into an EndpointList frame.
        int which = std::exchange(top.pending, -1);
        if (which == kDocSkip) return push_skip();
        if (object) return false;  // "endpoints" and "types" hold arrays
        stack_.push_back(
            Frame{which == kDocEndpoints ? FrameKind::EndpointList : FrameKind::TypeList});
        return true;
      }
      case FrameKind::EndpointList:
        // Clears the previous record's optional fields, which would otherwise leak into a record
        // that leaves them out.
        endpoint_ = JsonEndpoint{};
        stack_.push_back(Frame{FrameKind::EndpointRecord, !object});
        return true;
      case FrameKind::TypeList:
        type_ = JsonType{};
        stack_.push_back(Frame{FrameKind::TypeRecord, !object});
        return true;
      case FrameKind::EndpointRecord: {
        // A container under an unknown key is skipped whole; under a known field, or past the
        // fifth array item, it ends the parse.
        int field = take_field(top, kEndpointFieldCount);
        return field == kEpSkip ? push_skip() : false;  // every endpoint field is a scalar
      }
      case FrameKind::TypeRecord: {
        int field = take_field(top, kTypeFieldCount);
        if (field < 0) return false;
        if (field == kTySkip) return push_skip();
        if (field == kTyElement) {
          // The held values must start out Absent, because on_key detects a repeated key by
          // finding them already filled.
          element_variant_ = ElementVariant::Unknown;
          data_type_ = HeldValue{};
          count_ = HeldValue{};
          stack_.push_back(Frame{FrameKind::Element, !object});
          return true;
        }
        // Only an array will do here. Its strings go straight into type_.endpoints, which the
        // reset at the record's opening bracket left empty.
        if (field == kTyEndpoints && !object) {
          stack_.push_back(Frame{FrameKind::StringList});
          return true;
        }
        return false;
      }
      case FrameKind::Element: {
        int slot = take_element_slot(top);
        if (slot < 0) return false;
        // The wrong type is noted instead of refused, since "kind" may still follow: a container
        // as "count" is harmless for Dynamic and is refused for Static when the element closes.
        // "kind" itself must be a string, so a container there fails at once.
        if (slot == kElDataType || slot == kElCount) held(slot).kind = HeldValue::Kind::Other;
        if (slot == kElKind) return false;
        return push_skip();
      }
      case FrameKind::StringList:
        return false;
    }
    return false;
  }

  bool close() {
    --depth_;
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        // The frame began at depth 1 for the container that caused the skip. With {"x": [[1], 2]}
        // the depth goes 1, 2, 1, 0, and the pop at 0 leaves the enclosing object on top.
        if (--top.skip_depth == 0) stack_.pop_back();
        return true;
      case FrameKind::Document:
      case FrameKind::EndpointList:
      case FrameKind::TypeList:
      case FrameKind::StringList:
        stack_.pop_back();
        return true;
      case FrameKind::EndpointRecord: {
        // An array record must give all five items, with null for optional ones it leaves out; an
        // object record needs only "name". The test runs before the pop because top refers to the
        // frame being removed.
        bool complete = top.array_form ? top.position == kEndpointFieldCount
                                       : (top.seen & (1u << kEpName)) != 0;
        stack_.pop_back();
        if (!complete) return false;
        return hand_over(loader_.add_endpoint(endpoint_));
      }
      case FrameKind::TypeRecord: {
        // Bits 1, 3, 4 and 5, or 58 in all. A record without "endpoints" is refused, while an
        // empty list satisfies the check.
        constexpr std::uint32_t kRequired =
            (1u << kTyName) | (1u << kTyClass) | (1u << kTyElement) | (1u << kTyEndpoints);
        bool complete =
            top.array_form ? top.position == kTypeFieldCount : (top.seen & kRequired) == kRequired;
        stack_.pop_back();
        if (!complete) return false;
        return hand_over(loader_.add_data_type(type_));
      }
      case FrameKind::Element: {
        // Copied out because pop_back destroys the frame that top refers to.
        bool array_form = top.array_form;
        int position = top.position;
        stack_.pop_back();
        return finish_element(array_form, position);
      }
    }
    return false;
  }

  bool on_key(std::string& key) {
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        return true;
      case FrameKind::Document:
        if (key == "endpoints") {
          loader_.endpoints_seen = true;
          top.pending = kDocEndpoints;
        } else if (key == "types") {
          // Type records resolve their endpoint references as soon as they close, so the endpoint
          // section has to have come first.
          if (!loader_.endpoints_seen) return false;
          loader_.types_seen = true;
          top.pending = kDocTypes;
        } else {
          top.pending = kDocSkip;
        }
        return true;
      case FrameKind::EndpointRecord:
        return record_key(top, JsonEndpointFieldVisitor(key), kEpSkip);
      case FrameKind::TypeRecord:
        return record_key(top, JsonTypeFieldVisitor(key), kTySkip);
      case FrameKind::Element:
        if (key == "kind") {
          // A second "kind" could switch the variant after its fields were read, so it is refused
          // on the spot.
          if (element_variant_ != ElementVariant::Unknown || (top.seen & 1u)) return false;
          top.seen |= 1u;
          top.pending = kElKind;
        } else if (key == "data_type" || key == "count") {
          int slot = key == "data_type" ? kElDataType : kElCount;
          HeldValue& h = held(slot);
          // Only marked here, because whether it matters depends on the variant: a repeated
          // "data_type" is refused for both, a repeated "count" for Static alone.
          if (h.kind != HeldValue::Kind::Absent) h.repeated = true;
          top.pending = slot;
        } else {
          top.pending = kElDrop;
        }
        return true;
      default:
        return false;
    }
  }

  bool scalar(const Scalar& value) {
    if (stack_.empty()) return false;  // the top level must be an object
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip:
        return true;
      case FrameKind::Document:
        // Only skipped keys may hold scalars.
        return std::exchange(top.pending, -1) == kDocSkip;
      case FrameKind::EndpointList:
      case FrameKind::TypeList:
        return false;  // records are objects or arrays
      case FrameKind::StringList:
        if (value.kind != Scalar::Kind::String) return false;
        // Moves from the parser's own buffer, which the parser no longer needs for this event.
        type_.endpoints.push_back(std::move(*value.text));
        return true;
      case FrameKind::EndpointRecord:
        return endpoint_field(take_field(top, kEndpointFieldCount), value);
      case FrameKind::TypeRecord:
        return type_field(take_field(top, kTypeFieldCount), value);
      case FrameKind::Element:
        return element_value(take_element_slot(top), value);
    }
    return false;
  }

  // ---- records ----

  // The field the next value belongs to: from the key (object form) or the position (array
  // form, -1 when the array is already complete).
  static int take_field(Frame& frame, int field_count) {
    // In the array form a null still uses up its position, so later items keep their meaning.
    // Since position stops at field_count, no array item can land on the skip index.
    if (frame.array_form) return frame.position < field_count ? frame.position++ : -1;
    return std::exchange(frame.pending, -1);
  }

  static bool record_key(Frame& frame, int field, int skip) {
    // Unknown keys leave no seen bit and may therefore repeat; a known key may appear once per
    // record.
    if (field != skip) {
      if (frame.seen & (1u << field)) return false;  // a repeated key
      frame.seen |= 1u << field;
    }
    frame.pending = field;
    return true;
  }

  // Null counts as the field being left out: the optional stays empty and the loader applies its
  // default. The kind is tested before text is used, since text is null for other kinds.
  static bool optional_string(const Scalar& v, std::optional<std::string>& out) {
    if (v.kind == Scalar::Kind::Null) return true;
    if (v.kind != Scalar::Kind::String) return false;
    out = std::move(*v.text);
    return true;
  }
  static bool required_string(const Scalar& v, std::string& out) {
    if (v.kind != Scalar::Kind::String) return false;
    out = std::move(*v.text);
    return true;
  }
  static bool optional_bool(const Scalar& v, std::optional<bool>& out) {
    if (v.kind == Scalar::Kind::Null) return true;
    if (v.kind != Scalar::Kind::Bool) return false;
    out = v.boolean;
    return true;
  }

  bool endpoint_field(int field, const Scalar& v) {
    switch (field) {
      case kEpRust:
        return optional_string(v, endpoint_.rust);
      case kEpName:
        return required_string(v, endpoint_.name);
      case kEpDescription:
        return optional_string(v, endpoint_.description);
      case kEpLinkLocal:
        return optional_bool(v, endpoint_.link_local_only);
      case kEpBroadcast:
        return optional_string(v, endpoint_.broadcast_mode);
      case kEpSkip:
        return true;
      default:
        return false;
    }
  }

  bool type_field(int field, const Scalar& v) {
    switch (field) {
      case kTyRust:
        return optional_string(v, type_.rust);
      case kTyName:
        return required_string(v, type_.name);
      case kTyDescription:
        return optional_string(v, type_.description);
      case kTyClass:
        return required_string(v, type_.message_class);
      case kTyReliable:
        return optional_bool(v, type_.reliable);
      case kTyReliableMode:
        return optional_string(v, type_.reliable_mode);
      case kTyPriority:
        if (v.kind == Scalar::Kind::Null) return true;
        // Accepts whole numbers from 0 to 255. 256 is refused before the cast could turn it into
        // 0, and 5.0 is refused because it arrives as Float.
        if (v.kind != Scalar::Kind::Unsigned || v.number > 255) return false;
        type_.priority = static_cast<std::uint8_t>(v.number);
        return true;
      case kTyE2e:
        return optional_string(v, type_.e2e_encryption);
      case kTySkip:
        return true;
      default:
        return false;  // element and endpoints are containers; -1 is a too long array
    }
  }

  // ---- elements ----

  HeldValue& held(int slot) { return slot == kElDataType ? data_type_ : count_; }

  // Object form: the slot named by the last key. Array form: kind, data_type, then count.
  int take_element_slot(Frame& frame) {
    // The third array item is allowed only after "Static" was read at position 0. In ["Dynamic",
    // "X", 4] the 4 gets -1 and ends the parse.
    if (!frame.array_form) return std::exchange(frame.pending, -1);
    int position = frame.position++;
    if (position == 0) return kElKind;
    if (position == 1) return kElDataType;
    if (position == 2 && element_variant_ == ElementVariant::Static) return kElCount;
    return -1;  // longer than its variant allows
  }

  bool element_value(int slot, const Scalar& v) {
    switch (slot) {
      case kElKind: {
        if (v.kind != Scalar::Kind::String) return false;
        auto variant = JsonElementVariantVisitor(*v.text);
        if (!variant) return false;
        element_variant_ = *variant;
        return true;
      }
      case kElDataType:
      case kElCount: {
        // Both fields are stored without judging them, since in the object form they may come
        // before "kind". finish_element decides once the variant is known.
        HeldValue& h = held(slot);
        switch (v.kind) {
          case Scalar::Kind::Null:
            h.kind = HeldValue::Kind::Null;
            break;
          case Scalar::Kind::Unsigned:
            h.kind = HeldValue::Kind::Unsigned;
            h.number = v.number;
            break;
          case Scalar::Kind::String:
            h.kind = HeldValue::Kind::String;
            h.text = std::move(*v.text);
            break;
          default:
            h.kind = HeldValue::Kind::Other;
            break;
        }
        return true;
      }
      case kElDrop:
        return true;
      default:
        return false;
    }
  }

  // JsonElementStaticVisitor / JsonElementDynamicVisitor: the variant's fields from the held keys.
  bool finish_element(bool array_form, int position) {
    if (element_variant_ == ElementVariant::Unknown) return false;
    const bool is_static = element_variant_ == ElementVariant::Static;
    if (array_form && position != (is_static ? 3 : 2)) return false;
    if (data_type_.kind != HeldValue::Kind::String || data_type_.repeated) return false;
    // Dynamic returns before count_ is looked at, so in the object form a stray, repeated or
    // ill-typed "count" does no harm.
    if (!is_static) {
      type_.element = JsonElementDynamic{std::move(data_type_.text)};
      return true;
    }
    JsonElementStatic element{std::move(data_type_.text), std::nullopt};
    if (count_.repeated) return false;
    switch (count_.kind) {
      case HeldValue::Kind::Absent:
      case HeldValue::Kind::Null:
        break;
      case HeldValue::Kind::Unsigned:
        element.count = count_.number;
        break;
      default:
        return false;
    }
    type_.element = std::move(element);
    return true;
  }

  // ---- helpers ----

  bool push_skip() {
    // The depth starts at 1 because the opening bracket that led here has already been delivered;
    // its closing bracket must bring the depth back to 0.
    stack_.push_back(Frame{FrameKind::Skip});
    stack_.back().skip_depth = 1;
    return true;
  }

  // The parser passes on only a bool, so the loader's error is saved here for run_schema_document
  // to return in place of the general shape error.
  bool hand_over(Status status) {
    if (status) return true;
    loader_.error = status.error();
    return false;
  }

  static constexpr int kDocEndpoints = 0;
  static constexpr int kDocTypes = 1;
  static constexpr int kDocSkip = 2;

  SchemaLoader& loader_;
  std::vector<Frame> stack_;
  int depth_ = 0;
  bool started_ = false;
  JsonEndpoint endpoint_;
  JsonType type_;
  ElementVariant element_variant_ = ElementVariant::Unknown;
  HeldValue data_type_;
  HeldValue count_;
};

// Closes the descriptor when the read is done.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice, and by the second time that number could
  // belong to another open file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// SchemaLoader

SchemaLoader::SchemaLoader(SchemaTables& registry, bool link_local)
    : registry_(registry),
      saved_next_endpoint_id_(registry.next_endpoint_id),
      saved_next_type_id_(registry.next_type_id),
      link_local_(link_local) {}

// The key is "rust" when given, else "name"; type records later refer to the endpoint by it. The
// budget is checked before the insert, so a refused record adds no entry.
Status SchemaLoader::add_endpoint(const JsonEndpoint& record) {
  const std::string& key = record.rust ? *record.rust : record.name;
  // The key's fixed id, else the registry's next id (refused once past what the wire carries).
  const auto fixed = fixed_id(kFixedEndpointIds, key);
  const auto chosen = fixed ? Result<std::uint32_t>(*fixed) : registry_.automatic_endpoint_id();
  if (!chosen) return fail(chosen.error());
  const std::uint32_t id = *chosen;
  // Must be asked before the insert, after which the id would be found either way. The answer
  // decides both the charge and whether rollback may erase the entry.
  const bool is_new = registry_.endpoint(id) == nullptr;
  const std::string description = record.description.value_or("");
  // A record for an id already in the registry pays just for its key, which is kept for each
  // record. For a new endpoint with key "Radio" that is 5 bytes plus the estimate for its name and
  // description.
  std::uint64_t cost = key.size();
  if (is_new) cost = saturating_add(cost, endpoint_estimated_bytes(record.name, description));
  const std::uint64_t total =
      saturating_add(saturating_add(key_bytes_, registry_.memory_bytes()), cost);
  // The total includes what the registry already holds, so documents loaded one after another
  // share a single limit. A total of exactly 102400 bytes still passes.
  if (total > kSchemaLoadByteLimit) return fail(CoreError::packet_too_large(kBudgetError));

  // Each of the three sources can turn the restriction on and none can turn it off: with
  // link_local_ set, "link_local_only": false has no effect. Only the exact spelling "Never"
  // counts for broadcast_mode.
  const bool link_local_only = link_local_ || record.link_local_only.value_or(false) ||
                               (record.broadcast_mode && *record.broadcast_mode == "Never");
  if (auto status = registry_.insert_endpoint(
          EndpointDefinition{id, record.name, description, link_local_only});
      !status) {
    return status;
  }
  // Recorded only after a successful insert and only for new ids, so rollback never erases an
  // endpoint that was there before this load.
  if (is_new) added_endpoint_ids_.push_back(id);
  key_bytes_ = saturating_add<std::uint64_t>(key_bytes_, key.size());
  endpoint_keys_.emplace_back(key, id);
  return {};
}

// Checks run in a fixed order that decides which error a record with several faults reports:
// endpoint references, id, budget, class, element type, reliability, encryption. The insert comes
// last, so a failed check adds no entry.
Status SchemaLoader::add_data_type(const JsonType& record) {
  const std::string& key = record.rust ? *record.rust : record.name;
  std::vector<std::uint32_t> endpoint_ids;
  endpoint_ids.reserve(record.endpoints.size());
  for (const auto& text : record.endpoints) {
    auto id = resolve_endpoint_key(text);
    if (!id) return fail(id.error());
    endpoint_ids.push_back(*id);
  }

  // The key's fixed id, else the registry's next id (refused once past what the wire carries).
  const auto fixed = fixed_id(kFixedTypeIds, key);
  const auto chosen = fixed ? Result<std::uint32_t>(*fixed) : registry_.automatic_type_id();
  if (!chosen) return fail(chosen.error());
  const std::uint32_t id = *chosen;
  const bool is_new = registry_.data_type(id) == nullptr;
  const std::string description = record.description.value_or("");
  // An existing id is not charged again. Unlike endpoint keys, type keys are not kept by the
  // loader, so nothing is added to key_bytes_.
  if (is_new) {
    const std::uint64_t cost =
        data_type_estimated_bytes(record.name, description, endpoint_ids.size());
    const std::uint64_t total =
        saturating_add(saturating_add(key_bytes_, registry_.memory_bytes()), cost);
    if (total > kSchemaLoadByteLimit) return fail(CoreError::packet_too_large(kBudgetError));
  }

  MessageClass message_class;
  if (record.message_class == "Data") {
    message_class = MessageClass::Data;
  } else if (record.message_class == "Error") {
    message_class = MessageClass::Error;
  } else if (record.message_class == "Warning") {
    message_class = MessageClass::Warning;
  } else {
    return fail(CoreError::bad_arg());
  }

  WireShape shape;
  shape.message_class = message_class;
  std::string_view kind_name;
  if (const auto* s = std::get_if<JsonElementStatic>(&record.element)) {
    shape.form = ElementForm::Static;
    // A Static element without a count, or with null, holds one item.
    shape.count = s->count.value_or(1);
    kind_name = s->data_type;
  } else {
    const auto& d = std::get<JsonElementDynamic>(record.element);
    shape.form = ElementForm::Dynamic;
    kind_name = d.data_type;
  }
  auto kind = parse_message_data_type(kind_name);
  if (!kind) return fail(kind.error());
  shape.kind = *kind;

  ReliableMode mode;
  // "None" counts the same as leaving the field out, so the older-style flag still decides:
  // "reliable": true gives Ordered even beside "None". "Ordered" and "Unordered" override the
  // flag.
  if (!record.reliable_mode || *record.reliable_mode == "None") {
    mode = record.reliable.value_or(false) ? ReliableMode::Ordered : ReliableMode::None;
  } else if (*record.reliable_mode == "Ordered") {
    mode = ReliableMode::Ordered;
  } else if (*record.reliable_mode == "Unordered") {
    mode = ReliableMode::Unordered;
  } else {
    return fail(CoreError::bad_arg());
  }

  // A missing or null field means PreferOff. Several spellings map to each policy, and an unlisted
  // one is an error instead of a silent fallback to the default.
  E2eEncryptionPolicy policy = E2eEncryptionPolicy::PreferOff;
  if (record.e2e_encryption) {
    const std::string_view text = *record.e2e_encryption;
    if (text == "PreferOff" || text == "prefer_off" || text == "off" || text == "false") {
      policy = E2eEncryptionPolicy::PreferOff;
    } else if (text == "PreferOn" || text == "prefer_on" || text == "preferred" || text == "true") {
      policy = E2eEncryptionPolicy::PreferOn;
    } else if (text == "RequireOn" || text == "require_on" || text == "required") {
      policy = E2eEncryptionPolicy::RequireOn;
    } else {
      return fail(CoreError::bad_arg());
    }
  }

  if (auto status = registry_.insert_data_type(
          DataTypeDefinition{id, record.name, description, shape, std::move(endpoint_ids), mode,
                             record.priority.value_or(0), policy});
      !status) {
    return status;
  }
  if (is_new) added_type_ids_.push_back(id);
  return {};
}

Result<std::uint32_t> SchemaLoader::resolve_endpoint_key(std::string_view text) const {
  // The first match in document order wins when two records share a key. With "rust": "Radio" and
  // "name": "R1", the text "Radio" matches here, while "R1" goes on to the lookup by registered
  // name.
  for (const auto& [key, id] : endpoint_keys_) {
    if (key == text) return id;
  }
  if (const auto* endpoint = registry_.endpoint_by_name(text)) return endpoint->id;
  return fail(CoreError::bad_arg());
}

// Erases by id, so the order of insertion does not matter. The endpoint keys and key_bytes_ stay
// as they are; a loader therefore serves one document and is not reused after a rollback.
void SchemaLoader::rollback() {
  auto added = [](const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::erase_if(registry_.data_types,
                [&](const DataTypeInfo& t) { return added(added_type_ids_, t.id); });
  std::erase_if(registry_.endpoints,
                [&](const EndpointInfo& e) { return added(added_endpoint_ids_, e.id); });
  // Without this, a failed load would use up automatic ids, and the next document would get
  // different ones than if the failure had not happened.
  registry_.next_endpoint_id = saved_next_endpoint_id_;
  registry_.next_type_id = saved_next_type_id_;
  added_type_ids_.clear();
  added_endpoint_ids_.clear();
}

// ---------------------------------------------------------------------------------------------
// Documents

bool read_schema_document(std::string_view input, SchemaLoader& loader) {
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (input.starts_with("\xEF\xBB\xBF")) return false;
  SchemaDocumentVisitor visitor(loader);
  // Strict mode refuses anything but whitespace after the top-level object, and comments count as
  // syntax errors.
  const bool parsed = Json::sax_parse(input.begin(), input.end(), &visitor,
                                      Json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  return parsed && visitor.finished();
}

Status run_schema_document(SchemaTables& registry, std::string_view input, bool link_local) {
  SchemaLoader loader(registry, link_local);
  // Both sections must appear, even if empty: {"endpoints": [], "types": []} succeeds, while {}
  // parses well but is rolled back as a shape error.
  if (read_schema_document(input, loader) && loader.endpoints_seen && loader.types_seen) {
    return {};
  }
  // The error is copied out before the rollback. With no loader error the cause was the document's
  // syntax or shape, reported as Unpack.
  CoreError error = loader.error.value_or(CoreError::unpack(kShapeError));
  loader.rollback();
  return fail(error);
}

Result<std::string> read_schema_json_input(std::string_view path) {
  // c_str() would end at an embedded NUL, so a different, shorter path would be opened than the
  // one given.
  if (path.find('\0') != std::string_view::npos) return fail(CoreError::io("schema json file"));
  const std::string os_path(path);
  // Non-blocking open, so that a FIFO without a writer is refused below instead of waited on.
  FileDescriptor fd(::open(os_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(CoreError::io("schema json file"));
  struct stat status {};
  // Asks about the open descriptor, not the path, so the checks apply to the very file that is
  // read below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0) return fail(CoreError::io("schema json metadata"));
  if (!S_ISREG(status.st_mode)) return fail(CoreError::io("schema json file"));
  if (static_cast<std::uint64_t>(status.st_size) > kMaxSchemaJsonBytes) {
    return fail(CoreError::packet_too_large(kInputTooLarge));
  }

  // The cap holds while reading too: a file that grew since its status was read is refused.
  std::string input;
  // Only a first guess at the size, already limited by the check above; the loop reads until end
  // of file whatever fstat reported.
  input.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(CoreError::unpack(kShapeError));
    }
    if (n == 0) break;
    // Tested before the append, so the string never grows past the cap. A file of exactly 819200
    // bytes is accepted and one more byte is refused.
    if (input.size() + static_cast<std::size_t>(n) > kMaxSchemaJsonBytes) {
      return fail(CoreError::packet_too_large(kInputTooLarge));
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  return input;
}

Status read_schema_json_file(SchemaTables& registry, std::string_view path, bool link_local) {
  auto input = read_schema_json_input(path);
  if (!input) return fail(input.error());
  return run_schema_document(registry, *input, link_local);
}

// An unset variable is an error here, so callers for whom the schema is optional must check for it
// first. Like the functions it calls, this takes no lock.
Status load_schema_json_from_env(SchemaTables& registry, const char* variable, bool link_local) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !is_valid_utf8(value)) return fail(CoreError::io("schema json path"));
  return read_schema_json_file(registry, value, link_local);
}

Status SchemaRegistry::load_schema_json_bytes(std::string_view bytes) {
  // Checked before the lock is taken, so an oversized document is turned away without making
  // registry users wait.
  if (bytes.size() > kMaxSchemaJsonBytes) {
    return fail(CoreError::packet_too_large(kInputTooLarge));
  }
  // Held until the return, rollback included, so other users of the lock never see a half-loaded
  // document.
  WriteGuard guard(*this);
  return run_schema_document(tables_, bytes, false);
}

Status SchemaRegistry::load_schema_json_file(std::string_view path) {
  // The file is read before the lock is taken, so slow storage never stalls registry users.
  auto input = read_schema_json_input(path);
  // A read failure returns before the lock is taken and leaves the tables untouched, so no
  // rollback is needed.
  if (!input) return fail(input.error());
  WriteGuard guard(*this);
  return run_schema_document(tables_, *input, false);
}

}  // namespace vrelmox
