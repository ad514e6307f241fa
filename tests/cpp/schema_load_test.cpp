// Schema documents from files and from the two environment variables read when the process-wide
// registry is created. The process-wide registry exists once per process, so the tests of its
// creation run in a child process (GoogleTest re-executes this binary for EXPECT_EXIT).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "config/registry.hpp"
#include "config/schema_json.hpp"
#include "support/result_printers.hpp"

namespace vrelmox {
namespace {

namespace fs = std::filesystem;

const CoreError kFileError = CoreError::io("schema json file");
const CoreError kPathError = CoreError::io("schema json path");
const CoreError kTooLarge = CoreError::packet_too_large("Schema JSON exceeds bounded input size");
// Has both top-level keys with empty lists, so it loads without adding a record. The size and path
// cases below build on it.
const char* const kEmptyDoc = R"({"endpoints": [], "types": []})";

// A scratch directory under the test temp dir with a fixed name per test, so that a re-executed
// child process writes the same files as its parent.
class ScratchDir {
 public:
  // The name comes from the suite and the test alone, with no process id or random part. The
  // re-executed child finds the directory its parent already made, which create_directories
  // accepts without an error.
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::path(::testing::TempDir()) /
            (std::string("vrelmox_") + info->test_suite_name() + "_" + info->name());
    fs::create_directories(path_);
  }
  // Uses the error_code form because the throwing form could let an exception leave a destructor.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // The temporary stream is closed at the end of its statement, so the content is complete on disk
  // before the path is handed out. Binary mode keeps the bytes exactly as given.
  std::string write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  // Creates nothing, so it can name a file that does not exist. An empty name yields the directory
  // itself.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(SchemaLoadTest, FileErrors) {
  ScratchDir dir;
  const std::string fifo = dir.path("fifo");
  // Nothing ever opens the write end, so a loader that opened this path with a plain blocking read
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string at_limit = kEmptyDoc;
  // Pads with newlines, which JSON allows after the document. The file at exactly
  // kMaxSchemaJsonBytes therefore still loads, and one more byte gives the size error instead.
  at_limit.resize(kMaxSchemaJsonBytes, '\n');
  std::string over_limit = at_limit + "\n";

  struct Case {
    std::string path;
    Status expected;
  };
  // The second path carries an embedded null byte after the name of a valid file: cut at that byte
  // it would load, so the expected error shows that the rest of the string counts. A regular file
  // that is empty gets as far as parsing and fails there, unlike /dev/null, which is refused as a
  // file.
  const Case cases[] = {
      {dir.path("missing.json"), fail(kFileError)},
      {dir.write("a.json", kEmptyDoc) + std::string("\0x", 2), fail(kFileError)},
      {dir.path(""), fail(kFileError)},  // a directory is not a document
      {fifo, fail(kFileError)},          // refused, never waited on
      {"/dev/null", fail(kFileError)},
      {dir.write("big.json", over_limit), fail(kTooLarge)},
      {dir.write("limit.json", at_limit), {}},
      {dir.write("bad.json", "{\"endpoints\": []"), fail(CoreError::unpack("schema json"))},
      {dir.write("empty.json", ""), fail(CoreError::unpack("schema json"))},
  };
  for (const auto& c : cases) {
    SchemaRegistry registry;
    EXPECT_EQ(registry.load_schema_json_file(c.path), c.expected) << c.path;
    // Holds for the successful case too, because that document adds no endpoints: the three are
    // the built-ins.
    EXPECT_EQ(registry.snapshot().endpoints.size(), 3u);
  }
}

TEST(SchemaLoadTest, ExampleDocumentLoads) {
  SchemaRegistry registry;
  ASSERT_TRUE(registry.load_schema_json_file(VRELMOX_TEST_DATA_DIR "/../../examples/schema.json"));
  struct Row {
    const char* name;
    std::uint32_t id;
    bool link_local;
  };
  // A fresh registry's endpoint counter starts at 203, just after the built-in ids 200 to 202; the
  // ids 100 and 101 lie below them.
  for (const Row& row : {Row{"SD_CARD", 100, false}, Row{"RADIO", 101, false},
                         Row{"GROUND_STATION", 203, false}, Row{"DEBUG_PORT", 204, true}}) {
    const auto e = registry.find_endpoint_by_name(row.name);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e->id, row.id);
    EXPECT_EQ(e->link_local_only, row.link_local) << row.name;
  }
  const auto gps = registry.find_data_type_by_name("GPS_DATA");
  ASSERT_TRUE(gps);
  EXPECT_EQ(gps->id, 100u);
  EXPECT_EQ(data_type_static_size(100, registry), 24u);
  EXPECT_EQ(gps->endpoints, (std::vector<std::uint32_t>{100, 101}));
  EXPECT_EQ(registry.find_data_type_by_name("MESSAGE_DATA")->reliable_mode, ReliableMode::Ordered);
}

// Works on its own SchemaTables and a variable name of its own, so the process-wide registry is
// not involved and no child process is needed.
TEST(SchemaLoadTest, EnvironmentVariableErrors) {
  ScratchDir dir;
  const char* variable = "VRELMOX_TEST_SCHEMA_VARIABLE";
  auto tables = SchemaTables::with_builtins();
  ::unsetenv(variable);
  // An unset variable is reported as a path error, which keeps it apart from a path that is usable
  // but leads to no file.
  EXPECT_EQ(load_schema_json_from_env(tables, variable, false), fail(kPathError));
  ::setenv(variable, "/tmp/\xFF.json", 1);
  // The byte 0xFF cannot occur in UTF-8 text. The value is refused as a path, before the question
  // of whether such a file exists.
  EXPECT_EQ(load_schema_json_from_env(tables, variable, false), fail(kPathError));
  ::setenv(variable, dir.path("missing.json").c_str(), 1);
  EXPECT_EQ(load_schema_json_from_env(tables, variable, false), fail(kFileError));
  ::setenv(variable,
           dir.write("doc.json", R"({"endpoints": [{"name": "IPC"}], "types": []})").c_str(), 1);
  // The document says nothing about link-local, yet the endpoint comes out link-local: the last
  // argument being true decides that.
  EXPECT_TRUE(load_schema_json_from_env(tables, variable, true));
  EXPECT_TRUE(tables.endpoint_by_name("IPC")->link_local_only);
  ::unsetenv(variable);
}

// Runs `check` against the process-wide registry in a fresh child process; the child exits 0
// when it holds.
template <class Check>
void expect_in_fresh_process(Check check) {
  // In this style the child runs the test again from its beginning up to EXPECT_EXIT, so it
  // repeats the file writes and setenv calls. A plain fork would instead inherit a registry the
  // parent had already created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call to global() stands inside the statement, so it runs in the child only. std::_Exit
  // skips destructors, which keeps the child's ScratchDir from deleting files the parent still
  // owns, and it need not flush streams, hence the explicit flush. The empty pattern accepts
  // whatever the child prints.
  EXPECT_EXIT(
      {
        const bool ok = check(SchemaRegistry::global());
        std::cerr.flush();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Passes its condition through so that checks can be chained with &&: the chain stops at the first
// failure and only that one is named.
bool report(bool ok, const char* what) {
  if (!ok) std::cerr << "failed: " << what << "\n";
  return ok;
}

TEST(SchemaLoadTest, RegistryCreationLoadsBothDocumentsInOrder) {
  ScratchDir dir;
  ::setenv(kSchemaPathVariable,
           dir.write("main.json", R"({"endpoints": [{"name": "MAIN"}],
      "types": [{"rust": "Heartbeat", "name": "HB", "class": "Data", "endpoints": ["MAIN"],
                 "element": ["Static", "NoData", 0]}]})")
               .c_str(),
           1);
  ::setenv(kIpcSchemaPathVariable,
           dir.write("ipc.json", R"({"endpoints": [
      {"name": "IPC", "link_local_only": false}], "types": [
      {"rust": "IpcMessage", "name": "IPC_MSG", "class": "Data", "endpoints": ["IPC", "MAIN"],
       "element": ["Dynamic", "UInt8"]}]})")
               .c_str(),
           1);
  // The ids show the order: MAIN takes 203 and IPC 204, and IpcMessage can name MAIN only because
  // the first document is already in. IPC asks for link_local_only false but is expected to be
  // link-local, so the variable it came through overrides the document.
  expect_in_fresh_process([](SchemaRegistry& registry) {
    const auto main_endpoint = registry.find_endpoint_by_name("MAIN");
    const auto ipc_endpoint = registry.find_endpoint_by_name("IPC");
    const auto ipc_type = registry.find_data_type(107);
    return report(main_endpoint && main_endpoint->id == 203 && !main_endpoint->link_local_only,
                  "MAIN") &&
           report(ipc_endpoint && ipc_endpoint->id == 204 && ipc_endpoint->link_local_only,
                  "IPC") &&
           report(registry.find_data_type(106).has_value(), "Heartbeat") &&
           report(ipc_type && ipc_type->endpoints == std::vector<std::uint32_t>{204, 203},
                  "IpcMessage") &&
           report(registry.next_endpoint_id() == 205 && registry.next_type_id() == 108, "ids");
  });
  ::unsetenv(kSchemaPathVariable);
  ::unsetenv(kIpcSchemaPathVariable);
}

TEST(SchemaLoadTest, AFailingDocumentAtCreationIsIgnoredWhole) {
  ScratchDir dir;
  // The second document repeats an endpoint of the first; as link-local it differs, so the insert
  // refuses it and nothing of the second document stays.
  ::setenv(kSchemaPathVariable,
           dir.write("main.json", R"({"endpoints": [{"rust": "Radio", "name": "RADIO"}],
               "types": []})")
               .c_str(),
           1);
  ::setenv(kIpcSchemaPathVariable,
           dir.write("ipc.json", R"({"endpoints": [{"name": "EXTRA"},
               {"rust": "Radio", "name": "RADIO"}], "types": []})")
               .c_str(),
           1);
  // EXTRA is valid by itself and comes before the refused record, so it would have taken id 203. A
  // counter still at 203 shows that the undo covers the ids as well as the records.
  expect_in_fresh_process([](SchemaRegistry& registry) {
    const auto radio = registry.find_endpoint(101);
    return report(radio && radio->name == "RADIO" && !radio->link_local_only, "RADIO") &&
           report(!registry.find_endpoint_by_name("EXTRA"), "EXTRA") &&
           report(registry.next_endpoint_id() == 203, "next endpoint id");
  });
  ::unsetenv(kSchemaPathVariable);
  ::unsetenv(kIpcSchemaPathVariable);
}

TEST(SchemaLoadTest, MissingDocumentsLeaveTheBuiltInContent) {
  ScratchDir dir;
  ::setenv(kSchemaPathVariable, dir.path("missing.json").c_str(), 1);
  ::unsetenv(kIpcSchemaPathVariable);
  // One variable leads to a missing file and the other is unset. Neither stops the creation, and
  // the counters and the size estimate are those of a registry that never read a document.
  expect_in_fresh_process([](SchemaRegistry& registry) {
    const auto snapshot = registry.snapshot();
    return report(snapshot.endpoints.size() == 3 && snapshot.data_types.size() == 19, "tables") &&
           report(registry.next_endpoint_id() == 203 && registry.next_type_id() == 100, "ids") &&
           report(registry.memory_bytes() == 2296, "estimate");
  });
  ::unsetenv(kSchemaPathVariable);
}

}  // namespace
}  // namespace vrelmox
