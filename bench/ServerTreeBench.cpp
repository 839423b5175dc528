// Encoding the live state tree, as every push does on the writer's thread:
// the catalogues with 20 user effects, transformations and primitives each,
// and 50 tree-builder macros. Goal: well under 1 ms, 5 % of a 21.33 ms block.
// With the library as well (a collection of 100 seven-node members, 10 recents
// and the eight voice snapshots): at most 5 ms, a quarter block.
#include "api/SharedModels/ServerTree.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "BenchTree.hpp"

namespace {

void encodeEachIteration(benchmark::State& state, const api::ServerTree& tree) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = codec::json::encode(tree);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeServerTree(benchmark::State& state) {
    const api::ServerTree tree = benchtree::fullTree();
    encodeEachIteration(state, tree);
}
BENCHMARK(BM_EncodeServerTree)->Unit(benchmark::kMicrosecond);

void BM_EncodeServerTreeWithLibrary(benchmark::State& state) {
    const api::ServerTree tree = benchtree::libraryTree();
    encodeEachIteration(state, tree);
}
BENCHMARK(BM_EncodeServerTreeWithLibrary)->Unit(benchmark::kMicrosecond);

}  // namespace
