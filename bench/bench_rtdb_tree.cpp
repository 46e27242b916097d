// The realtime database's data tree: set, merge and hash of a node with many children
// and of a long chain, with the tree code as it was (a scanned Json tree) beside the
// indexed tree both the client and velmora-backend now keep.
//
// Linear code shows as a steady items/s from 5,000 to 50,000 children; the old code's
// rate falls with the size. The old code is run once per size at the larger sizes (it
// takes seconds there).
#include "rtdb_tree_before.h"
#include "wire/rtdb_tree.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace velmora;
using wire::DataTree;
using wire::Path;
namespace before = velmora::bench::before;

const Path kAt = {"presence", "node"};

Json wideNode(int children)
{
    Json node = Json::object();
    auto& members = node.get_ref<Json::object_t&>();
    members.reserve(std::size_t(children));
    for (int i = 0; i < children; ++i)
        members.emplace_back("device-" + std::to_string(i), Json{{"connected", true}, {"since", 1'797'400'000'000 + i}});
    return node;
}

// A merge that changes every other child of wideNode and deletes every fourth.
Json wideMerge(int children)
{
    Json merge = Json::object();
    auto& members = merge.get_ref<Json::object_t&>();
    for (int i = 0; i < children; i += 2)
        members.emplace_back("device-" + std::to_string(i) + "/connected", i % 4 == 0 ? Json() : Json(false));
    return merge;
}

Json chain(int levels)
{
    Json node = "leaf";
    for (int i = 0; i < levels; ++i)
        node = Json{{"k", std::move(node)}};
    return node;
}

enum class Code { before, after };

void setItems(benchmark::State& state, int items)
{
    state.SetItemsProcessed(state.iterations() * items);
}

// Sets `value` at kAt of an empty tree, `items` counting what it holds.
void setInto(benchmark::State& state, Code code, const Json& value, int items)
{
    for (auto _ : state) {
        if (code == Code::before) {
            Json root;
            before::setPath(root, kAt, value);
            benchmark::DoNotOptimize(root);
        } else {
            DataTree root;
            root.set(kAt, value);
            benchmark::DoNotOptimize(root);
        }
    }
    setItems(state, items);
}

void BM_SetWide(benchmark::State& state, Code code)
{
    const int n = int(state.range(0));
    setInto(state, code, wideNode(n), n);
}

void BM_MergeWide(benchmark::State& state, Code code)
{
    const int n = int(state.range(0));
    const Json merge = wideMerge(n);
    Json plain;
    before::setPath(plain, kAt, wideNode(n));
    DataTree tree;
    tree.set(kAt, wideNode(n));
    for (auto _ : state) {
        state.PauseTiming();
        Json plainCopy = plain;
        DataTree treeCopy = tree;
        state.ResumeTiming();
        if (code == Code::before)
            benchmark::DoNotOptimize(before::mergePath(plainCopy, kAt, merge));
        else
            benchmark::DoNotOptimize(treeCopy.merge(kAt, merge));
    }
    setItems(state, n);
}

void BM_HashWide(benchmark::State& state, Code code)
{
    const int n = int(state.range(0));
    const Json value = wideNode(n);
    DataTree tree;
    tree.set(kAt, value);
    for (auto _ : state) {
        if (code == Code::before)
            benchmark::DoNotOptimize(before::nodeHash(value));
        else
            benchmark::DoNotOptimize(tree.hash(kAt));
    }
    setItems(state, n);
}

void BM_SetChain(benchmark::State& state, Code code)
{
    const int levels = int(state.range(0));
    setInto(state, code, chain(levels), levels);
}

void BM_MergeChain(benchmark::State& state, Code code)
{
    const int levels = int(state.range(0));
    const Json merge = Json{{"k", chain(levels - 1)}, {"other", 1}};
    for (auto _ : state) {
        if (code == Code::before) {
            Json root;
            benchmark::DoNotOptimize(before::mergePath(root, kAt, merge));
            benchmark::DoNotOptimize(root);
        } else {
            DataTree root;
            benchmark::DoNotOptimize(root.merge(kAt, merge));
            benchmark::DoNotOptimize(root);
        }
    }
    setItems(state, levels);
}

void BM_HashChain(benchmark::State& state, Code code)
{
    const int levels = int(state.range(0));
    const Json value = chain(levels);
    DataTree tree;
    tree.set(kAt, value);
    for (auto _ : state) {
        if (code == Code::before)
            benchmark::DoNotOptimize(before::nodeHash(value));
        else
            benchmark::DoNotOptimize(tree.hash(kAt));
    }
    setItems(state, levels);
}

void wideSizes(benchmark::internal::Benchmark* b)
{
    b->Arg(5'000)->Arg(10'000)->Arg(20'000)->Arg(50'000)->Unit(benchmark::kMillisecond);
}

void chainSizes(benchmark::internal::Benchmark* b)
{
    b->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK_CAPTURE(BM_SetWide, before, Code::before)->Apply(wideSizes)->Iterations(1);
BENCHMARK_CAPTURE(BM_SetWide, after, Code::after)->Apply(wideSizes);
BENCHMARK_CAPTURE(BM_MergeWide, before, Code::before)->Apply(wideSizes)->Iterations(1);
BENCHMARK_CAPTURE(BM_MergeWide, after, Code::after)->Apply(wideSizes);
BENCHMARK_CAPTURE(BM_HashWide, before, Code::before)->Apply(wideSizes);
BENCHMARK_CAPTURE(BM_HashWide, after, Code::after)->Apply(wideSizes);
BENCHMARK_CAPTURE(BM_SetChain, before, Code::before)->Apply(chainSizes)->Iterations(1);
BENCHMARK_CAPTURE(BM_SetChain, after, Code::after)->Apply(chainSizes);
BENCHMARK_CAPTURE(BM_MergeChain, before, Code::before)->Apply(chainSizes)->Iterations(1);
BENCHMARK_CAPTURE(BM_MergeChain, after, Code::after)->Apply(chainSizes);
BENCHMARK_CAPTURE(BM_HashChain, before, Code::before)->Apply(chainSizes)->Iterations(1);
BENCHMARK_CAPTURE(BM_HashChain, after, Code::after)->Apply(chainSizes);

BENCHMARK_MAIN();
