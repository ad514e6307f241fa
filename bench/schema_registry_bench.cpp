// Registry lookups sit on every packet's path; document loading runs at start-up and on request.
#include <benchmark/benchmark.h>

#include <string>

#include "config/registry.hpp"

namespace vrelmox {
namespace {

// A registry with `count` user endpoints and data types besides the built-in ones.
void fill(SchemaRegistry& registry, std::uint32_t count) {
  // With a count of 512, type ids run from 100 to 611 and endpoint ids from 300 to 811. The
  // benchmarks below rely on types starting at 100.
  for (std::uint32_t i = 0; i < count; ++i) {
    // A named local because the span below points at it; type i is tied to endpoint i alone.
    const std::uint32_t endpoint = 300 + i;
    (void)registry.register_endpoint(endpoint, "ENDPOINT_" + std::to_string(i), "", false);
    (void)registry.register_data_type(
        100 + i, "TYPE_" + std::to_string(i), "", WireShape::make_static(ElementKind::Float32, 4),
        std::span(&endpoint, 1), ReliableMode::None, 10, E2eEncryptionPolicy::PreferOff);
  }
}

void BM_DataTypeInfo(benchmark::State& state) {
  SchemaRegistry registry;
  const auto count = static_cast<std::uint32_t>(state.range(0));
  fill(registry, count);
  std::uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.data_type_info(100 + id));
    // 7 shares no factor with 16 or 512, so the walk (0, 7, 14, 5, ... for 16) reaches every id
    // before repeating. A count divisible by 7 would visit only part of them, and zero would
    // divide by zero.
    id = (id + 7) % count;
  }
}
BENCHMARK(BM_DataTypeInfo)->Arg(16)->Arg(512);

void BM_DataTypeStaticSize(benchmark::State& state) {
  SchemaRegistry registry;
  fill(registry, 64);
  // 120 is entry 20 of the 64 types filled in, ids 100 to 163.
  for (auto _ : state) benchmark::DoNotOptimize(data_type_static_size(120, registry));
}
BENCHMARK(BM_DataTypeStaticSize);

void BM_LoadSchemaDocument(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  std::string doc = R"({"endpoints": [)";
  for (int i = 0; i < count; ++i) {
    // The std::string is needed because the separator is a plain character pointer, which cannot
    // be added to another literal.
    doc += (i ? ", " : "") + std::string(R"({"name": "EP_)") + std::to_string(i) +
           R"(", "description": "an endpoint"})";
  }
  doc += R"(], "types": [)";
  for (int i = 0; i < count; ++i) {
    // Type i names endpoint EP_i, which the first loop has already put in the document.
    doc += (i ? ", " : "") + std::string(R"({"name": "T_)") + std::to_string(i) +
           R"(", "class": "Data", "element": {"kind": "Static", "data_type": "Float64",
           "count": 3}, "endpoints": ["EP_)" +
           std::to_string(i) + R"("], "priority": 5})";
  }
  doc += "]}";
  for (auto _ : state) {
    // A new registry each round keeps earlier loads out of this one; its construction and
    // destruction are timed too.
    SchemaRegistry registry;
    if (!registry.load_schema_json_bytes(doc)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LoadSchemaDocument)->Arg(10)->Arg(200);

}  // namespace
}  // namespace vrelmox
