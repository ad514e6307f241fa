// JSON schema documents: the records the streaming reader hands over, the loader that turns them
// into registry entries (ids, references, byte budget, rollback), and file and environment
// input. The front ends load through SchemaRegistry::load_schema_json_bytes / _file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/error.hpp"
#include "config/registry.hpp"

namespace vrelmox {

// Documents above this size are refused before anything is read or parsed.
inline constexpr std::uint64_t kMaxSchemaJsonBytes = 819200;
// What documents may add: registry estimate plus the document's endpoint keys.
inline constexpr std::uint64_t kSchemaLoadByteLimit = 102400;

inline constexpr const char* kSchemaPathVariable = "VRELMOX_STATIC_SCHEMA_PATH";
inline constexpr const char* kIpcSchemaPathVariable = "VRELMOX_STATIC_IPC_SCHEMA_PATH";

// Records as written in the document; the loader converts the spellings.
struct JsonEndpoint {
  std::optional<std::string> rust;
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> link_local_only;
  std::optional<std::string> broadcast_mode;
};

struct JsonElementStatic {
  std::string data_type;
  std::optional<std::uint64_t> count;
};
struct JsonElementDynamic {
  std::string data_type;
};
using JsonElement = std::variant<JsonElementStatic, JsonElementDynamic>;

struct JsonType {
  std::optional<std::string> rust;
  std::string name;
  std::optional<std::string> description;
  std::string message_class;  // "class"
  JsonElement element;
  std::vector<std::string> endpoints;
  std::optional<bool> reliable;
  std::optional<std::string> reliable_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> e2e_encryption;
};

// The state of one document load over tables whose lock the caller holds.
class SchemaLoader {
 public:
  SchemaLoader(SchemaTables& registry, bool link_local);

  // Apply one record (called by the reader in document order).
  Status add_endpoint(const JsonEndpoint& record);
  Status add_data_type(const JsonType& record);
  // Endpoint keys of this document first, then registered names (ascending id); BadArg else.
  Result<std::uint32_t> resolve_endpoint_key(std::string_view text) const;
  // Removes what this load added and restores the id counters.
  void rollback();

  std::optional<CoreError> error;
  bool endpoints_seen = false;
  bool types_seen = false;

 private:
  SchemaTables& registry_;
  std::vector<std::pair<std::string, std::uint32_t>> endpoint_keys_;
  std::vector<std::uint32_t> added_endpoint_ids_;
  std::vector<std::uint32_t> added_type_ids_;
  std::uint64_t key_bytes_ = 0;
  std::uint32_t saved_next_endpoint_id_;
  std::uint32_t saved_next_type_id_;
  bool link_local_;
};

// Reads one document from `input` into the loader, applying each record as soon as it is read.
// False on a shape error or when the loader refused a record (its error is in loader.error).
bool read_schema_document(std::string_view input, SchemaLoader& loader);

// Runs a whole document over tables whose lock the caller holds: success, or the loader's error
// (Unpack "schema json" for shape errors) after a rollback that leaves the tables as they were.
Status run_schema_document(SchemaTables& registry, std::string_view input, bool link_local);

// Reads a schema file into memory: only regular files, at most kMaxSchemaJsonBytes (enforced
// while reading). Io("schema json file"), Io("schema json metadata"), PacketTooLarge or
// Unpack("schema json") for a read failure.
Result<std::string> read_schema_json_input(std::string_view path);

// Loads the document at `path` into tables whose lock the caller holds (or that are being built).
Status read_schema_json_file(SchemaTables& registry, std::string_view path, bool link_local);

// Loads the document named by an environment variable; Io("schema json path") when the variable
// is unset or not valid UTF-8.
Status load_schema_json_from_env(SchemaTables& registry, const char* variable, bool link_local);

}  // namespace vrelmox
