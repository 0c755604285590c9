// The chunk cache's rules, against a scripted batch source: who shares a fetch in
// flight, what a later reader reads from kept batches, the bound in bytes and the
// order it drops by, the batches held for readers, batches that may not be kept,
// how failures reach readers, when a source is released and when it ends, the end
// of a feed that stops early, and readers on threads of their own.
#include "store/gridfs/chunk_cache.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/scope.h"
#include "store/gridfs/batch_source.h"
#include "store/gridfs/fetch_threads.h"
#include "store/session/mongo_handles.h"

namespace vandrel::store {

// How a failed check shows what a reader gave (found by argument lookup, so here
// beside Next rather than in the unnamed namespace).
static void PrintTo(Next next, std::ostream* out) {
  constexpr const char* kNames[] = {"kGiven", "kEnd", "kFailed", "kBehind"};
  *out << kNames[static_cast<int>(next)];
}

namespace {

using namespace std::chrono_literals;
using Wanted = ChunkCache::Wanted;

// How long a test lets a thread that it has just started reach the point where it
// waits (a fetch in flight), when nothing it could observe says so.
constexpr auto kSettle = 20ms;
// How long a test waits for something that must happen before failing instead of
// hanging; never reached when the code is right.
constexpr auto kStuck = 10s;
// A bound that no test reaches.
constexpr std::uint64_t kRoomy = std::uint64_t{1} << 30;

// The fetch threads of every cache of the tests, as many as the process has.
FetchThreads& fetches() {
  static FetchThreads threads(kFetchThreads);
  return threads;
}

// A gate that a thread waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// One step of a file's chunks query from chunk 0: a batch of `documents` chunk
// documents {n: i}, numbered on from the previous step's; one that the check
// calls unfit to keep; one whose last entry is not a document (also unfit); the
// end; or a failure.
struct Step {
  enum class Kind { kBatch, kUnkept, kBadEntry, kEnd, kFailed } kind;
  int documents = 0;
  Error failure{};
};
Step batch(int documents) { return {Step::Kind::kBatch, documents}; }
Step unkept(int documents) { return {Step::Kind::kUnkept, documents}; }
Step bad_entry(int documents) { return {Step::Kind::kBadEntry, documents}; }
Step end() { return {Step::Kind::kEnd}; }
Step failed(std::string message, Fault fault) { return {Step::Kind::kFailed, 0, Error{std::move(message), fault}}; }

// A reply like a getMore's, {cursor: {nextBatch: [{n: first}, {n: first + 1}, ...]}},
// with the batch's documents iterating that array; a bad one ends with an integer.
std::shared_ptr<const ChunksBatch> make_batch(int first, int count, bool bad_entry) {
  auto made = std::make_shared<ChunksBatch>();
  made->reply = std::make_unique<Bson>();
  bson_t cursor, array;
  BSON_APPEND_DOCUMENT_BEGIN(made->reply->get(), "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "nextBatch", &array);
  const int entries = count + (bad_entry ? 1 : 0);
  for (int i = 0; i < entries; ++i) {
    char buffer[16];
    const char* key = nullptr;
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buffer, sizeof buffer);
    if (i == count) {
      bson_append_int32(&array, key, -1, first + i);
      continue;
    }
    bson_t document;
    bson_append_document_begin(&array, key, -1, &document);
    BSON_APPEND_INT32(&document, "n", first + i);
    bson_append_document_end(&array, &document);
  }
  bson_append_array_end(&cursor, &array);
  bson_append_document_end(made->reply->get(), &cursor);

  bson_iter_t reply, next_batch;
  if (!bson_iter_init(&reply, made->reply->get()) ||
      !bson_iter_find_descendant(&reply, "cursor.nextBatch", &next_batch) ||
      !bson_iter_recurse(&next_batch, &made->documents)) {
    ADD_FAILURE() << "the scripted reply has no cursor.nextBatch";
  }
  made->count = entries;
  return made;
}

// The bytes the cache counts for a batch of `documents` one-digit-keyed chunks
// (every scripted batch of that size has the same length).
std::uint64_t batch_bytes(int documents) { return make_batch(0, documents, false)->reply->get()->len; }

// A file's chunks query, and what the test sees of the sources made from it: how
// many were made and from which chunk, the fetches (of each step), the releases,
// the sources destroyed. A source made from chunk f starts at the step that holds
// chunk f (with the chunks of that step from f on) and numbers from f; after a
// release its next fetch goes on from where it stopped. The fetch of step k may be
// held at a gate until the test lets it go; each fetch may take `delay`.
class Script {
 public:
  explicit Script(std::vector<Step> steps, std::chrono::microseconds delay = 0us)
      : state_(std::make_shared<State>(std::move(steps), delay)) {}

  void hold(std::size_t step) { state_->held.at(step) = true; }
  void let_go(std::size_t step) { state_->let_go.at(step).open(); }
  // Waits until a fetch of step k has begun; false if none does.
  bool started(std::size_t step) { return state_->starts.at(step).wait_for(kStuck); }
  // Holds the first release at a gate until the test lets it go.
  void hold_release() { state_->release_held = true; }
  void let_release_go() { state_->release_let_go.open(); }
  bool release_started() { return state_->release_starts.wait_for(kStuck); }

  ChunkCache::SourceMaker maker() {
    return [state = state_](std::int64_t first_index) {
      ++state->made;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->made_from.push_back(first_index);
      }
      return std::make_unique<Source>(state, first_index);
    };
  }
  // Keepable unless the script made the batch as one not to keep.
  ChunkCache::BatchCheck check() {
    return [state = state_](const ChunksBatch&, std::int64_t first_index) {
      std::lock_guard<std::mutex> lock(state->mutex);
      return !state->unkept_at.contains(first_index);
    };
  }

  int made() const { return state_->made; }
  int fetches() const { return state_->fetches; }
  int releases() const { return state_->releases; }
  int destroyed() const { return state_->destroyed; }
  std::vector<std::int64_t> made_from() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->made_from;
  }
  // How often each step was fetched, by any source.
  std::vector<int> step_fetches() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->step_fetches;
  }

 private:
  struct State {
    State(std::vector<Step> steps, std::chrono::microseconds delay)
        : steps(std::move(steps)), delay(delay), held(this->steps.size()), let_go(this->steps.size()),
          starts(this->steps.size()), step_fetches(this->steps.size()) {
      int first = 0;
      for (const Step& step : this->steps) {
        step_first.push_back(first);
        first += step.documents;
      }
    }
    const std::vector<Step> steps;
    const std::chrono::microseconds delay;
    std::vector<int> step_first;  // the chunk index each step's batch starts at
    std::vector<bool> held;       // set before any source is made
    std::vector<Gate> let_go;
    std::vector<Gate> starts;
    bool release_held = false;  // set before any source is made
    Gate release_let_go;
    Gate release_starts;
    std::atomic<int> made{0};
    std::atomic<int> fetches{0};
    std::atomic<int> releases{0};
    std::atomic<int> destroyed{0};
    mutable std::mutex mutex;
    std::vector<std::int64_t> made_from;
    std::vector<int> step_fetches;
    std::set<std::int64_t> unkept_at;  // the first chunk of each batch not to keep
  };

  class Source : public BatchSource {
   public:
    Source(std::shared_ptr<State> state, std::int64_t first_index) : state_(std::move(state)), numbered_(first_index) {
      // The step that holds the first chunk; or, past the last batch, the end.
      while (next_ < state_->steps.size() &&
             state_->step_first[next_] + state_->steps[next_].documents <= first_index &&
             state_->steps[next_].documents > 0) {
        ++next_;
      }
    }
    ~Source() override { ++state_->destroyed; }

    Next fetch(const Scope&, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>& failure) override {
      const std::size_t k = next_++;
      ++state_->fetches;
      released_ = false;
      if (finished_ || k >= state_->steps.size()) {
        ADD_FAILURE() << "fetch " << k << " asked of a source that has no more to give";
        return Next::kEnd;
      }
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        ++state_->step_fetches[k];
      }
      state_->starts[k].open();
      if (state_->held[k]) state_->let_go[k].wait();
      if (state_->delay > 0us) std::this_thread::sleep_for(state_->delay);
      const Step& step = state_->steps[k];
      switch (step.kind) {
        case Step::Kind::kBatch:
        case Step::Kind::kUnkept:
        case Step::Kind::kBadEntry: {
          const int count = state_->step_first[k] + step.documents - static_cast<int>(numbered_);
          batch = make_batch(static_cast<int>(numbered_), count, step.kind == Step::Kind::kBadEntry);
          if (step.kind != Step::Kind::kBatch) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->unkept_at.insert(numbered_);
          }
          numbered_ += count;
          return Next::kGiven;
        }
        case Step::Kind::kEnd: finished_ = true; return Next::kEnd;
        case Step::Kind::kFailed:
          finished_ = true;
          failure = step.failure;
          return Next::kFailed;
      }
      return Next::kEnd;
    }
    void release() override {
      state_->release_starts.open();
      if (state_->release_held) state_->release_let_go.wait();
      ++state_->releases;
      if (released_) ADD_FAILURE() << "a source released twice without a fetch between";
      released_ = true;
    }
    std::int64_t cursor_id() const override { return finished_ || released_ ? 0 : 42; }

   private:
    const std::shared_ptr<State> state_;
    std::size_t next_ = 0;
    std::int64_t numbered_;
    bool finished_ = false;
    bool released_ = false;
  };

  std::shared_ptr<State> state_;
};

// What a reader gave: the numbers of its documents in order, and how it stopped
// (kGiven when the test stopped it).
struct Reading {
  std::vector<int> numbers;
  Next last = Next::kGiven;
  std::optional<Error> failure;
};

// Reads up to `limit` documents, or until the reader gives something else.
Reading read(ChunkReader& reader, int limit = INT_MAX) {
  Reading reading;
  const Scope::Ptr scope = Scope::root();
  while (static_cast<int>(reading.numbers.size()) < limit) {
    const bson_t* document = nullptr;
    reading.last = reader.next(*scope, &document, reading.failure);
    if (reading.last != Next::kGiven) return reading;
    bson_iter_t n;
    reading.numbers.push_back(bson_iter_init_find(&n, document, "n") && BSON_ITER_HOLDS_INT32(&n)
                                  ? bson_iter_int32(&n)
                                  : -1);
  }
  reading.last = Next::kGiven;
  return reading;
}

// Reads one more document into `reading`; whether the reader gives more.
bool read_one_more(ChunkReader& reader, Reading& reading) {
  Reading one = read(reader, 1);
  reading.numbers.insert(reading.numbers.end(), one.numbers.begin(), one.numbers.end());
  reading.last = one.last;
  reading.failure = one.failure;
  return one.last == Next::kGiven;
}

// The numbers from..to-1, the documents a reader should have read.
std::vector<int> numbers(int from, int to) {
  std::vector<int> all;
  for (int i = from; i < to; ++i) all.push_back(i);
  return all;
}

// A version key like a download's: the file record's bytes stand behind it.
const std::string kVersion = "fs.chunks 65f000000000000000000001 v1";
std::string version(int i) { return "fs.chunks 65f000000000000000000001 v" + std::to_string(i); }

// What an open gave: a reader, or the failure.
struct Opened {
  std::unique_ptr<ChunkReader> reader;
  std::optional<Error> failure;
};

Opened take(Result<std::unique_ptr<ChunkReader>> opened) {
  if (!opened) return {nullptr, opened.error()};
  return {std::move(opened).value(), std::nullopt};
}

// Opens `wanted` in `cache` with `script`'s sources, within `scope`.
Opened try_open(ChunkCache& cache, const Wanted& wanted, Script& script, Scope::Ptr scope = Scope::root()) {
  return take(cache.open(wanted, script.maker(), script.check(), scope));
}

// Opens `wanted`; the reader, or a failed test.
std::unique_ptr<ChunkReader> open(ChunkCache& cache, const Wanted& wanted, Script& script) {
  Opened opened = try_open(cache, wanted, script);
  if (opened.failure) ADD_FAILURE() << "open failed: " << opened.failure->message;
  return std::move(opened.reader);
}

// Opens `wanted` on another thread, within `scope`; `entered`, when given, opens
// just before the call.
std::future<Opened> open_async(ChunkCache& cache, const Wanted& wanted, Script& script,
                               Scope::Ptr scope = Scope::root(), Gate* entered = nullptr) {
  return std::async(std::launch::async, [&cache, wanted, &script, scope, entered] {
    if (entered) entered->open();
    return try_open(cache, wanted, script, scope);
  });
}

// An open of a version and chunk whose fetch is in flight waits for that fetch and
// shares it: one source, each batch fetched once, and both read every document in
// order. So it is for a feed's first fetch and for a later one.
TEST(ChunkCacheTest, AnOpenWhileTheFetchOfItsChunkIsInFlightWaitsForItAndSharesIt) {
  struct Case {
    const char* name;
    std::size_t held;     // the step whose fetch is held while the second opens
    int second_first;     // the chunk the second reader starts at
  };
  const Case cases[] = {
      {"the first fetch", 0, 0},
      {"the second fetch", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script script({batch(2), batch(2), batch(2), end()});
    script.hold(c.held);
    auto first = std::async(std::launch::async, [&] {
      auto reader = open(cache, {kVersion, 0, 0}, script);
      return reader ? read(*reader) : Reading{};
    });
    ASSERT_TRUE(script.started(c.held));
    Gate second_entered;
    auto second = open_async(cache, {kVersion, c.second_first, 0}, script, Scope::root(), &second_entered);
    second_entered.wait();
    // Neither gets past the held fetch.
    EXPECT_EQ(second.wait_for(kSettle), std::future_status::timeout);
    EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
    script.let_go(c.held);

    Opened second_opened = second.get();
    ASSERT_TRUE(second_opened.reader);
    Reading second_read = read(*second_opened.reader);
    Reading first_read = first.get();
    EXPECT_EQ(first_read.numbers, numbers(0, 6));
    EXPECT_EQ(first_read.last, Next::kEnd);
    EXPECT_EQ(second_read.numbers, numbers(c.second_first, 6));
    EXPECT_EQ(second_read.last, Next::kEnd);
    EXPECT_EQ(script.made(), 1);
    EXPECT_EQ(script.step_fetches(), std::vector<int>({1, 1, 1, 1}));
  }
}

// A version's batches stay after their readers leave: a later reader of the
// version reads them from the cache, with no new source and no fetch, also from a
// chunk in the middle of a kept batch; another version never shares them.
TEST(ChunkCacheTest, ALaterReaderOfTheVersionReadsTheKeptBatches) {
  struct Case {
    const char* name;
    std::string version;
    int first_index;
    bool new_source;
  };
  const Case cases[] = {
      {"from the first chunk", kVersion, 0, false},
      {"from the middle of a kept batch", kVersion, 3, false},
      {"from the first chunk of a kept batch", kVersion, 4, false},
      {"from the last chunk", kVersion, 5, false},
      {"another version", version(2), 0, true},
      {"another version, from the middle", version(2), 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script first({batch(2), batch(2), batch(2), end()});
    Script later({batch(2), batch(2), batch(2), end()});
    {
      Opened opened = try_open(cache, {kVersion, 0, 0}, first);
      ASSERT_TRUE(opened.reader);
      Reading reading = read(*opened.reader);
      EXPECT_EQ(reading.numbers, numbers(0, 6));
      EXPECT_EQ(reading.last, Next::kEnd);
    }
    const ChunkCache::Figures kept = cache.figures();
    EXPECT_EQ(kept.batches, 3u);
    EXPECT_EQ(kept.bytes, 3 * batch_bytes(2));
    EXPECT_EQ(kept.queries, 1u);
    EXPECT_EQ(first.fetches(), 4);

    Opened opened = try_open(cache, {c.version, c.first_index, 0}, later);
    ASSERT_TRUE(opened.reader);
    Reading reading = read(*opened.reader);
    EXPECT_EQ(reading.numbers, numbers(c.first_index, 6));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_FALSE(reading.failure);
    EXPECT_EQ(first.made(), 1);
    EXPECT_EQ(first.fetches(), 4);
    EXPECT_EQ(later.made(), c.new_source ? 1 : 0);
    if (c.new_source) {
      EXPECT_EQ(later.made_from(), std::vector<std::int64_t>({c.first_index}));
    }
  }
}

// With a bound of some batches' bytes, the versions read one after another keep no
// more than the bound once their readers have left, the least recently read
// dropped first: a version read again survives an older one, and a version whose
// batches were dropped is fetched again by a new source. A bound of 0 keeps none.
TEST(ChunkCacheTest, KeepsNoMoreThanTheBoundDroppingTheLeastRecentlyReadFirst) {
  struct Case {
    const char* name;
    std::uint64_t bound_batches;  // the bound, in batches of two chunks
    std::vector<int> reads;       // the versions read to the end, one after another
    std::vector<bool> new_source;  // whether each read made a new source
  };
  // Every version has two batches.
  const Case cases[] = {
      {"room for two versions, three read", 4, {1, 2, 3, 1}, {true, true, true, true}},
      {"room for two versions, the first read again", 4, {1, 2, 1, 3, 1, 2}, {true, true, false, true, false, true}},
      {"room for three versions", 6, {1, 2, 3, 1, 2, 3}, {true, true, true, false, false, false}},
      {"room for a version and a half", 3, {1, 2, 2, 1}, {true, true, false, true}},
      {"room for less than a version", 1, {1, 1}, {true, true}},
      {"no room", 0, {1, 1, 2}, {true, true, true}},
  };
  const std::uint64_t bytes = batch_bytes(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(c.bound_batches * bytes, fetches());
    std::map<int, Script> scripts;
    for (int v : c.reads) scripts.try_emplace(v, std::vector<Step>{batch(2), batch(2), end()});
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i) + " of version " + std::to_string(c.reads[i]));
      Script& script = scripts.at(c.reads[i]);
      const int made_before = script.made();
      {
        Opened opened = try_open(cache, {version(c.reads[i]), 0, 0}, script);
        ASSERT_TRUE(opened.reader);
        Reading reading = read(*opened.reader);
        EXPECT_EQ(reading.numbers, numbers(0, 4));
        EXPECT_EQ(reading.last, Next::kEnd);
      }
      EXPECT_EQ(script.made() - made_before, c.new_source[i] ? 1 : 0);
      const ChunkCache::Figures figures = cache.figures();
      EXPECT_LE(figures.bytes, c.bound_batches * bytes);
      EXPECT_EQ(figures.bytes, figures.batches * bytes);
    }
  }
}

// A smaller bound takes effect at once: the least recently read go, the most
// recently read stay; a bound of 0 drops every batch that no reader holds, and the
// feeds left with nothing end.
TEST(ChunkCacheTest, SetCapacityShrinksAtOnce) {
  ChunkCache cache(kRoomy, fetches());
  const std::uint64_t bytes = batch_bytes(2);
  std::vector<Script> scripts;
  for (int v = 0; v < 3; ++v) scripts.emplace_back(std::vector<Step>{batch(2), batch(2), end()});
  for (int v = 0; v < 3; ++v) {
    auto reader = open(cache, {version(v), 0, 0}, scripts[v]);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read(*reader).numbers, numbers(0, 4));
  }
  EXPECT_EQ(cache.figures().bytes, 6 * bytes);
  EXPECT_EQ(cache.figures().queries, 3u);

  cache.set_capacity(2 * bytes);
  EXPECT_EQ(cache.figures().bytes, 2 * bytes);
  EXPECT_EQ(cache.figures().queries, 1u);
  EXPECT_EQ(scripts[0].destroyed(), 1);
  EXPECT_EQ(scripts[1].destroyed(), 1);
  {
    auto reader = open(cache, {version(2), 0, 0}, scripts[2]);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read(*reader).numbers, numbers(0, 4));
    EXPECT_EQ(scripts[2].made(), 1);
  }

  cache.set_capacity(0);
  const ChunkCache::Figures figures = cache.figures();
  EXPECT_EQ(figures.bytes, 0u);
  EXPECT_EQ(figures.batches, 0u);
  EXPECT_EQ(figures.queries, 0u);
  EXPECT_EQ(scripts[2].destroyed(), 1);
}

// With no room at all, the batch that a reader comes for next stays until it has
// read it, and so do those ahead of a reader within kReadAhead batches of its
// feed's newest: such a reader reads on from them. A reader further behind keeps
// only its next batch; the next after it is gone, and the reader goes on from its
// next chunk with a source of its own, reading every chunk in order.
TEST(ChunkCacheTest, BatchesAReaderComesForAreHeldOverTheBound) {
  constexpr int kBatches = static_cast<int>(kReadAhead) + 4;
  struct Case {
    int fast_reads;  // one-chunk batches, so also the batches fetched
    bool slow_behind;
  };
  const Case cases[] = {
      {1, false},
      {static_cast<int>(kReadAhead) - 1, false},
      {static_cast<int>(kReadAhead), false},
      {static_cast<int>(kReadAhead) + 1, true},
      {kBatches, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("the faster read " + std::to_string(c.fast_reads));
    ChunkCache cache(0, fetches());
    std::vector<Step> steps(kBatches, batch(1));
    steps.push_back(end());
    Script script(std::move(steps));
    auto open_one = [&] {
      return try_open(cache, {kVersion, 0, 0}, script);
    };
    Opened slow = open_one(), fast = open_one();
    ASSERT_TRUE(slow.reader && fast.reader);
    EXPECT_EQ(read(*fast.reader, c.fast_reads).numbers, numbers(0, c.fast_reads));
    // Held over the bound: the slower's next batch, and, within reach, all after it.
    const ChunkCache::Figures held = cache.figures();
    EXPECT_EQ(held.batches, c.slow_behind ? 1u : static_cast<std::uint64_t>(c.fast_reads));
    EXPECT_EQ(held.bytes, held.batches * batch_bytes(1));

    // The slower reads what was held for it.
    Reading slow_read = read(*slow.reader, c.fast_reads);
    EXPECT_FALSE(slow_read.failure);
    EXPECT_EQ(slow_read.numbers, numbers(0, c.fast_reads));
    EXPECT_EQ(slow_read.last, Next::kGiven);
    // Only the one that fell behind made a source of its own, from its next chunk.
    EXPECT_EQ(script.made_from(), c.slow_behind ? std::vector<std::int64_t>({0, 1}) : std::vector<std::int64_t>({0}));
    // Then both read on side by side to the end.
    Reading fast_rest;
    bool fast_on = true, slow_on = true;
    while (fast_on || slow_on) {
      if (fast_on) fast_on = read_one_more(*fast.reader, fast_rest);
      if (slow_on) slow_on = read_one_more(*slow.reader, slow_read);
    }
    EXPECT_EQ(fast_rest.numbers, numbers(c.fast_reads, kBatches));
    EXPECT_EQ(fast_rest.last, Next::kEnd);
    EXPECT_EQ(slow_read.numbers, numbers(0, kBatches));
    EXPECT_EQ(slow_read.last, Next::kEnd);
    EXPECT_FALSE(slow_read.failure);
    // Each source fetched its batches once: the second from the chunk it started at.
    EXPECT_EQ(script.fetches(), c.slow_behind ? 2 * kBatches + 1 : kBatches + 1);
  }
}

// A batch that the check calls unfit goes to the readers of its feed, but is never
// kept: once they have passed it, a reader that starts at one of its chunks makes a
// new source there, and so does one that reads up to it from a kept batch, from the
// unfit batch's first chunk on.
TEST(ChunkCacheTest, ABatchTheCheckCallsUnfitGoesToItsReadersButIsNeverKept) {
  ChunkCache cache(kRoomy, fetches());
  Script script({batch(2), unkept(2), batch(2), end()});
  {
    auto a = open(cache, {kVersion, 0, 0}, script);
    auto b = open(cache, {kVersion, 0, 0}, script);
    ASSERT_TRUE(a && b);
    Reading a_read = read(*a);
    EXPECT_EQ(a_read.numbers, numbers(0, 6));
    EXPECT_EQ(a_read.last, Next::kEnd);
    // Held for the reader still before it.
    EXPECT_EQ(cache.figures().batches, 3u);
    Reading b_read = read(*b);
    EXPECT_EQ(b_read.numbers, numbers(0, 6));
    EXPECT_EQ(b_read.last, Next::kEnd);
  }
  EXPECT_EQ(cache.figures().batches, 2u);
  EXPECT_EQ(cache.figures().bytes, 2 * batch_bytes(2));
  EXPECT_EQ(script.made(), 1);

  {
    auto from_kept = open(cache, {kVersion, 0, 0}, script);
    ASSERT_TRUE(from_kept);
    Reading reading = read(*from_kept);
    EXPECT_EQ(reading.numbers, numbers(0, 6));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_EQ(script.made_from(), std::vector<std::int64_t>({0, 2}));
  }
  for (int first_index : {2, 3}) {
    SCOPED_TRACE("from chunk " + std::to_string(first_index));
    const int made_before = script.made();
    auto reader = open(cache, {kVersion, first_index, 0}, script);
    ASSERT_TRUE(reader);
    Reading reading = read(*reader);
    EXPECT_EQ(reading.numbers, numbers(first_index, 6));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_EQ(script.made(), made_before + 1);
    EXPECT_EQ(script.made_from().back(), first_index);
  }
}

// A failed fetch reaches every reader that comes for the batch it was to bring,
// with its text and whose fault it is; the batches before it are read first. A
// batch holding an entry that is not a document fails each reader that reaches it.
TEST(ChunkCacheTest, AFailedFetchGoesToEveryReaderThatComesForItsBatch) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int documents_before;
    Error failure;
    int fetches;
  };
  const Case cases[] = {
      {"of the service",
       {batch(2), batch(2), failed("connection reset by peer", Fault::kService)},
       4,
       {"connection reset by peer", Fault::kService},
       3},
      {"of the file",
       {batch(2), batch(2), failed("chunk 4 is missing", Fault::kSubject)},
       4,
       {"chunk 4 is missing", Fault::kSubject},
       3},
      {"an entry that is not a document",
       {batch(2), bad_entry(1), batch(1), end()},
       3,
       {"invalid response from server, a batch entry is not a document", Fault::kService},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script script(c.steps);
    std::vector<std::unique_ptr<ChunkReader>> readers;
    for (int i = 0; i < 3; ++i) {
      Opened opened = try_open(cache, {kVersion, 0, 0}, script);
      ASSERT_TRUE(opened.reader);
      readers.push_back(std::move(opened.reader));
    }
    for (auto& reader : readers) {
      Reading reading = read(*reader);
      EXPECT_EQ(reading.numbers, numbers(0, c.documents_before));
      EXPECT_EQ(reading.last, Next::kFailed);
      ASSERT_TRUE(reading.failure);
      EXPECT_EQ(reading.failure->message, c.failure.message);
      EXPECT_EQ(reading.failure->fault, c.failure.fault);
    }
    EXPECT_EQ(script.fetches(), c.fetches);
    EXPECT_EQ(script.made(), 1);
  }
}

// A fetch that failed for the service's reason (the database unreachable a moment,
// or the time of the download that fetched run out) belongs to the downloads that
// were there: one that comes later and reads the version's kept batches up to that
// point does not take that old failure as its own, it asks again with a source of
// its own from there (which fails here too, as its own). A failure of the file's
// own is everyone's. The failed fetch may be a reader's, or that of an open that
// resumed the feed after its readers had left.
TEST(ChunkCacheTest, AReaderThatComesAfterAFetchFailedForTheServicesReasonDoesNotTakeThatFailure) {
  struct Case {
    const char* name;
    Fault fault;
    bool resumed_by_open;
    bool later_asks_again;
  };
  const Case cases[] = {
      {"of the service, in a reader's fetch", Fault::kService, false, true},
      {"of the service, in the fetch of an open that resumed the feed", Fault::kService, true, true},
      {"of the file, in a reader's fetch", Fault::kSubject, false, false},
      {"of the file, in the fetch of an open that resumed the feed", Fault::kSubject, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script script({batch(2), batch(2), failed("the third fetch failed", c.fault)});
    {
      Opened first = try_open(cache, {kVersion, 0, 0}, script);
      ASSERT_TRUE(first.reader);
      Reading reading = read(*first.reader, c.resumed_by_open ? 4 : INT_MAX);
      EXPECT_EQ(reading.last, c.resumed_by_open ? Next::kGiven : Next::kFailed);
    }
    if (c.resumed_by_open) {
      // The open's own fetch failed: that failure is its own.
      Opened resuming = try_open(cache, {kVersion, 4, 0}, script);
      ASSERT_FALSE(resuming.reader);
      ASSERT_TRUE(resuming.failure);
      EXPECT_EQ(resuming.failure->message, "the third fetch failed");
      EXPECT_EQ(script.releases(), 1);
    }
    Opened later = try_open(cache, {kVersion, 0, 0}, script);
    ASSERT_TRUE(later.reader);
    Reading reading = read(*later.reader);
    EXPECT_EQ(reading.numbers, numbers(0, 4));
    EXPECT_EQ(reading.last, Next::kFailed);
    ASSERT_TRUE(reading.failure);
    EXPECT_EQ(reading.failure->message, "the third fetch failed");
    // Asking again is a source of its own from the chunk after the kept batches,
    // and a fetch of its own.
    EXPECT_EQ(script.made_from(),
              c.later_asks_again ? std::vector<std::int64_t>({0, 4}) : std::vector<std::int64_t>({0}));
    EXPECT_EQ(script.fetches(), c.later_asks_again ? 4 : 3);
  }
}

// The first fetch of a feed fails while a second download waits for it: a failure
// of the file's own is the joiner's too (one source); a failure of the service (the
// database, or the first download's time) is not, and the joiner opens again, with
// a source of its own, and reads the file.
TEST(ChunkCacheTest, AFailedFirstFetchIsSharedWhenTheFilesAndOpenedAgainWhenTheServices) {
  struct Case {
    Fault fault;
    bool joiner_opens_again;
  };
  const Case cases[] = {{Fault::kSubject, false}, {Fault::kService, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault == Fault::kSubject ? "of the file" : "of the service");
    ChunkCache cache(kRoomy, fetches());
    Script first({failed("the first fetch failed", c.fault)});
    Script second({batch(2), batch(1), end()});
    first.hold(0);
    auto a = open_async(cache, {kVersion, 0, 0}, first);
    ASSERT_TRUE(first.started(0));
    Gate b_entered;
    const Scope::Ptr b_scope = Scope::with_deadline(Scope::root(), Scope::Clock::now() + kStuck);
    auto b = open_async(cache, {kVersion, 0, 0}, second, b_scope, &b_entered);
    // The joiner must be waiting for the fetch when it fails.
    b_entered.wait();
    EXPECT_EQ(b.wait_for(kSettle), std::future_status::timeout);
    first.let_go(0);

    Opened a_opened = a.get(), b_opened = b.get();
    ASSERT_FALSE(a_opened.reader);
    ASSERT_TRUE(a_opened.failure);
    EXPECT_EQ(a_opened.failure->message, "the first fetch failed");
    EXPECT_EQ(a_opened.failure->fault, c.fault);
    EXPECT_EQ(first.made(), 1);
    EXPECT_EQ(first.fetches(), 1);
    EXPECT_EQ(second.made(), c.joiner_opens_again ? 1 : 0);
    if (c.joiner_opens_again) {
      ASSERT_TRUE(b_opened.reader);
      Reading b_read = read(*b_opened.reader);
      EXPECT_EQ(b_read.numbers, numbers(0, 3));
      EXPECT_EQ(b_read.last, Next::kEnd);
    } else {
      ASSERT_FALSE(b_opened.reader);
      ASSERT_TRUE(b_opened.failure);
      EXPECT_EQ(b_opened.failure->message, "the first fetch failed");
      EXPECT_EQ(b_opened.failure->fault, Fault::kSubject);
    }
    b_opened.reader.reset();
    // The failed feed had nothing to keep: it is gone, and its source with it.
    EXPECT_EQ(first.destroyed(), 1);
  }
}

// A joiner waits for the fetch in flight only within its own time: when that runs
// out while the fetch is held, it gets the deadline's failure then, not when the
// fetch ends, and makes no source; the download that fetches goes on.
TEST(ChunkCacheTest, AJoinerWhoseTimeRunsOutWhileTheFetchIsHeldGetsTheDeadline) {
  constexpr auto kJoinerTime = 50ms;
  ChunkCache cache(kRoomy, fetches());
  Script first({batch(2), end()});
  Script second({batch(2), end()});
  first.hold(0);
  auto a = open_async(cache, {kVersion, 0, 0}, first);
  ASSERT_TRUE(first.started(0));
  const auto joined = Scope::Clock::now();
  auto b = open_async(cache, {kVersion, 0, 0}, second, Scope::with_deadline(Scope::root(), joined + kJoinerTime));
  // The fetch is let go only once the joiner has answered.
  const bool b_answered = b.wait_for(kStuck) == std::future_status::ready;
  const auto answered = Scope::Clock::now();
  first.let_go(0);
  ASSERT_TRUE(b_answered);
  EXPECT_GE(answered - joined, kJoinerTime);

  Opened b_opened = b.get();
  ASSERT_FALSE(b_opened.reader);
  ASSERT_TRUE(b_opened.failure);
  EXPECT_EQ(b_opened.failure->message, "context deadline exceeded");
  EXPECT_EQ(b_opened.failure->fault, Fault::kService);
  EXPECT_EQ(second.made(), 0);
  Opened a_opened = a.get();
  ASSERT_TRUE(a_opened.reader);
  Reading a_read = read(*a_opened.reader);
  EXPECT_EQ(a_read.numbers, numbers(0, 2));
  EXPECT_EQ(a_read.last, Next::kEnd);
  EXPECT_EQ(first.made(), 1);
}

// Runs the cache's fetches on the test's fetch threads, and notes each thread that
// ran one; or, refusing, runs none.
class WatchedFetches : public FetchExecutor {
 public:
  explicit WatchedFetches(bool refuse = false) : refuse_(refuse) {}
  bool run(std::function<void()> task, FetchClass fetch_class) override {
    if (refuse_) return false;
    return fetches().run([this, task = std::move(task)] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ran_on_.insert(std::this_thread::get_id());
      }
      task();
    }, fetch_class);
  }
  std::set<std::thread::id> ran_on() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_on_;
  }

 private:
  const bool refuse_;
  std::mutex mutex_;
  std::set<std::thread::id> ran_on_;
};

// Waits until `done` holds; false if it never does.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kStuck;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The fetch is a task of its own: it runs on a fetch thread, never on the reader's,
// and an opening whose time runs out while it is in flight only stops waiting. The
// fetch goes on; the batch it brings is kept, the feed that nobody reads then lets
// go of its cursor, and a later reader reads the batch with no fetch of its own.
TEST(ChunkCacheTest, TheFetchGoesOnWhenTheOpeningThatStartedItGivesUp) {
  constexpr auto kOpeningTime = 30ms;
  WatchedFetches watched;
  ChunkCache cache(kRoomy, watched);
  Script script({batch(2), batch(1), end()});
  script.hold(0);
  const Scope::Ptr scope = Scope::with_deadline(Scope::root(), Scope::Clock::now() + kOpeningTime);
  Opened gave_up = try_open(cache, {kVersion, 0, 0}, script, scope);
  ASSERT_FALSE(gave_up.reader);
  ASSERT_TRUE(gave_up.failure);
  EXPECT_EQ(gave_up.failure->message, "context deadline exceeded");
  EXPECT_TRUE(script.started(0));
  EXPECT_EQ(script.releases(), 0);

  script.let_go(0);
  ASSERT_TRUE(eventually([&] { return script.releases() == 1; }));
  EXPECT_EQ(cache.figures().batches, 1u);
  Opened later = try_open(cache, {kVersion, 0, 0}, script);
  ASSERT_TRUE(later.reader);
  Reading reading = read(*later.reader);
  EXPECT_EQ(reading.numbers, numbers(0, 3));
  EXPECT_EQ(reading.last, Next::kEnd);
  EXPECT_EQ(script.made(), 1);
  EXPECT_EQ(script.step_fetches(), std::vector<int>({1, 1, 1}));
  const std::set<std::thread::id> ran_on = watched.ran_on();
  EXPECT_FALSE(ran_on.empty());
  EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
}

// A fetch that no thread can run fails the reader that asked for it, as the
// service's failure, and nothing is fetched; kept batches are read without one.
TEST(ChunkCacheTest, AFetchThatNoThreadCanRunFailsTheReaderThatAskedForIt) {
  WatchedFetches refusing(/*refuse=*/true);
  ChunkCache cache(kRoomy, refusing);
  Script script({batch(2), end()});
  Opened opened = try_open(cache, {kVersion, 0, 0}, script);
  ASSERT_FALSE(opened.reader);
  ASSERT_TRUE(opened.failure);
  EXPECT_EQ(opened.failure->message, "no thread to fetch the chunks on");
  EXPECT_EQ(opened.failure->fault, Fault::kService);
  EXPECT_EQ(script.made(), 1);
  EXPECT_EQ(script.fetches(), 0);
  EXPECT_EQ(cache.figures().queries, 0u);
}

// When the last reader leaves a feed that has not ended, its source is released
// (once), not before, and the feed's batches stay. A reader that comes for what
// follows them, from a kept batch or from the feed's next chunk, makes the same
// source fetch again from where it stopped.
TEST(ChunkCacheTest, TheLastReaderLeavingReleasesTheSourceAndALaterReaderResumesIt) {
  struct Case {
    const char* name;
    int reads[2];   // documents each of two readers reads before leaving (-1: no second)
    int leaving[2];  // the order in which they leave
    int kept;       // batches kept once both left
    int later_first;  // the chunk the later reader starts at
  };
  const Case cases[] = {
      {"one reader, the first batch read", {2, -1}, {0, 1}, 1, 0},
      {"one reader, midway through the second", {3, -1}, {0, 1}, 2, 0},
      {"two readers, the faster leaves first", {4, 1}, {0, 1}, 2, 0},
      {"two readers, the slower leaves first", {4, 1}, {1, 0}, 2, 0},
      {"one reader, the later starting at the feed's next chunk", {2, -1}, {0, 1}, 1, 2},
      {"one reader, the later starting in a kept batch", {4, -1}, {0, 1}, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script script({batch(2), batch(2), batch(2), end()});
    std::unique_ptr<ChunkReader> readers[2];
    for (int i = 0; i < 2; ++i) {
      if (c.reads[i] < 0) continue;
      Opened opened = try_open(cache, {kVersion, 0, 0}, script);
      ASSERT_TRUE(opened.reader);
      readers[i] = std::move(opened.reader);
    }
    for (int i = 0; i < 2; ++i) {
      if (readers[i]) {
        EXPECT_EQ(read(*readers[i], c.reads[i]).numbers, numbers(0, c.reads[i]));
      }
    }
    for (int i : c.leaving) {
      if (!readers[i]) continue;
      EXPECT_EQ(script.releases(), 0) << "before reader " << i << " left";
      readers[i].reset();
    }
    EXPECT_EQ(script.releases(), 1);
    EXPECT_EQ(script.destroyed(), 0);
    const ChunkCache::Figures figures = cache.figures();
    EXPECT_EQ(figures.batches, static_cast<std::uint64_t>(c.kept));
    EXPECT_EQ(figures.queries, 1u);
    const int fetches_before = script.fetches();

    Opened later = try_open(cache, {kVersion, c.later_first, 0}, script);
    ASSERT_TRUE(later.reader);
    Reading reading = read(*later.reader);
    EXPECT_EQ(reading.numbers, numbers(c.later_first, 6));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_EQ(script.made(), 1);
    EXPECT_EQ(script.fetches(), 4);
    EXPECT_EQ(script.fetches() - fetches_before, 4 - c.kept);
    EXPECT_EQ(script.step_fetches(), std::vector<int>({1, 1, 1, 1}));
    // An ended feed is not released again.
    later.reader.reset();
    EXPECT_EQ(script.releases(), 1);
  }
}

// A reader that comes for a feed's next batch while its source lets go of its cursor
// waits for the release, then starts the same source again from where it stopped:
// one source, each batch fetched once.
TEST(ChunkCacheTest, AReaderThatComesDuringTheReleaseWaitsForItThenResumesTheSource) {
  ChunkCache cache(kRoomy, fetches());
  Script script({batch(2), batch(2), end()});
  script.hold_release();
  auto leaving = std::async(std::launch::async, [&] {
    auto reader = open(cache, {kVersion, 0, 0}, script);
    ASSERT_TRUE(reader);
    EXPECT_EQ(read(*reader, 2).numbers, numbers(0, 2));
  });  // the reader leaves: the release starts, and is held
  ASSERT_TRUE(script.release_started());
  Gate entered;
  auto resuming = std::async(std::launch::async, [&] {
    entered.open();
    auto reader = open(cache, {kVersion, 2, 0}, script);
    return reader ? read(*reader) : Reading{};
  });
  entered.wait();
  EXPECT_EQ(resuming.wait_for(kSettle), std::future_status::timeout);
  EXPECT_EQ(script.fetches(), 1);
  script.let_release_go();
  leaving.get();

  Reading reading = resuming.get();
  EXPECT_EQ(reading.numbers, numbers(2, 4));
  EXPECT_EQ(reading.last, Next::kEnd);
  EXPECT_EQ(script.made(), 1);
  EXPECT_EQ(script.releases(), 1);
  EXPECT_EQ(script.step_fetches(), std::vector<int>({1, 1, 1}));
}

// A feed with neither readers nor kept batches ends: its source is destroyed and it
// leaves the cache's count of feeds.
TEST(ChunkCacheTest, AFeedWithNeitherReadersNorKeptBatchesIsDestroyed) {
  struct Case {
    const char* name;
    std::uint64_t bound;
    int reads;            // documents read before the reader leaves
    bool then_no_room;    // the bound is then set to 0
  };
  const Case cases[] = {
      {"no room, left midway", 0, 3, false},
      {"no room, read to the end", 0, INT_MAX, false},
      {"room, left midway, then no room", kRoomy, 3, true},
      {"room, read to the end, then no room", kRoomy, INT_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(c.bound, fetches());
    Script script({batch(2), batch(2), batch(2), end()});
    Script other({batch(2), end()});
    Opened stays = try_open(cache, {version(2), 0, 0}, other);
    ASSERT_TRUE(stays.reader);
    {
      Opened opened = try_open(cache, {kVersion, 0, 0}, script);
      ASSERT_TRUE(opened.reader);
      EXPECT_EQ(cache.figures().queries, 2u);
      read(*opened.reader, c.reads);
    }
    if (c.then_no_room) {
      EXPECT_EQ(script.destroyed(), 0);
      EXPECT_EQ(cache.figures().queries, 2u);
      cache.set_capacity(0);
    }
    EXPECT_EQ(script.destroyed(), 1);
    EXPECT_EQ(cache.figures().queries, 1u);
    // The feed that still has a reader is untouched.
    EXPECT_EQ(other.destroyed(), 0);
    EXPECT_EQ(read(*stays.reader).numbers, numbers(0, 2));
  }
}

// A reader that started on a kept batch of a feed that stops early (a part of the
// file) goes on at that feed's end, with a source of its own from the feed's next
// chunk, when it wants chunks past that end; one whose own end fits gets the end.
TEST(ChunkCacheTest, TheEndOfAFeedThatStopsEarlyIsTheEndOnlyForReadersWantingNoMore) {
  struct Case {
    const char* name;
    Wanted wanted;
    bool goes_on;
  };
  const Case cases[] = {
      {"to the file's last chunk", {kVersion, 0, 0}, true},
      {"past the feed's end", {kVersion, 1, 3}, true},
      {"to the feed's end", {kVersion, 0, 2}, false},
      {"from the middle to the feed's end", {kVersion, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    Script part({batch(2), end()});
    {
      Opened opened = try_open(cache, {kVersion, 0, 2}, part);
      ASSERT_TRUE(opened.reader);
      Reading reading = read(*opened.reader);
      EXPECT_EQ(reading.numbers, numbers(0, 2));
      EXPECT_EQ(reading.last, Next::kEnd);
    }
    Opened opened = try_open(cache, c.wanted, part);
    ASSERT_TRUE(opened.reader);
    Reading reading = read(*opened.reader);
    // The scripted file has two chunks: the source of its own ends at once.
    EXPECT_EQ(reading.numbers, numbers(static_cast<int>(c.wanted.first_index), 2));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_FALSE(reading.failure);
    EXPECT_EQ(part.made_from(), c.goes_on ? std::vector<std::int64_t>({0, 2}) : std::vector<std::int64_t>({0}));
    EXPECT_EQ(part.fetches(), c.goes_on ? 3 : 2);
  }
}

// Readers that open together on threads of their own and read at their own pace:
// each batch is fetched once, by one source, and each reads every document in
// order to the end.
TEST(ChunkCacheTest, ConcurrentReadersReadInOrderFromOneFetchPerBatch) {
  constexpr int kBatches = 24;
  constexpr int kReaders = 4;
  ChunkCache cache(kRoomy, fetches());
  std::vector<Step> steps(kBatches, batch(3));
  steps.push_back(end());
  Script script(std::move(steps), 1ms);
  std::vector<std::future<Reading>> readings;
  for (int i = 0; i < kReaders; ++i) {
    readings.push_back(std::async(std::launch::async, [&, i] {
      auto reader = open(cache, {kVersion, 0, 0}, script);
      if (!reader) return Reading{};
      Reading reading;
      // Each reader at a pace of its own.
      while (read_one_more(*reader, reading)) {
        if (reading.numbers.size() % (i + 2) == 0) std::this_thread::sleep_for(100us * i);
      }
      return reading;
    }));
  }
  for (auto& future : readings) {
    Reading reading = future.get();
    EXPECT_EQ(reading.numbers, numbers(0, 3 * kBatches));
    EXPECT_EQ(reading.last, Next::kEnd);
    EXPECT_FALSE(reading.failure);
  }
  EXPECT_EQ(script.made(), 1);
  EXPECT_EQ(script.step_fetches(), std::vector<int>(kBatches + 1, 1));
  EXPECT_EQ(script.releases(), 0);
  EXPECT_EQ(cache.figures().batches, static_cast<std::uint64_t>(kBatches));
}

// Readers that come and go on threads of their own, each reading a part from the
// first chunk and leaving: every reading is in order, and while the version's
// batches are kept it has one source that fetches each batch once, whatever the
// leaving and coming released and resumed.
TEST(ChunkCacheTest, ReadersComingAndGoingShareOneSourceThatFetchesEachBatchOnce) {
  constexpr int kBatches = 16;
  constexpr int kThreads = 3;
  constexpr int kRounds = 12;
  ChunkCache cache(kRoomy, fetches());
  std::vector<Step> steps(kBatches, batch(2));
  steps.push_back(end());
  Script script(std::move(steps), 200us);
  std::vector<std::future<void>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto reader = open(cache, {kVersion, 0, 0}, script);
        if (!reader) return;
        const int limit = 1 + (round * 7 + t * 5) % (2 * kBatches + 1);
        Reading reading = read(*reader, limit);
        EXPECT_EQ(reading.numbers, numbers(0, std::min(limit, 2 * kBatches)));
        EXPECT_FALSE(reading.failure);
        if (reading.last != Next::kGiven) {
          EXPECT_EQ(reading.last, Next::kEnd);
        }
      }
    }));
  }
  for (auto& thread : threads) thread.get();
  EXPECT_EQ(script.made(), 1);
  for (int fetched : script.step_fetches()) EXPECT_LE(fetched, 1);
  EXPECT_EQ(script.destroyed(), 0);
  const ChunkCache::Figures figures = cache.figures();
  EXPECT_EQ(figures.queries, 1u);
  EXPECT_EQ(figures.bytes, figures.batches * batch_bytes(2));
}

// Reads `wanted` as a download does, up to `limit` documents.
Reading download(ChunkCache& cache, const Wanted& wanted, Script& script, int limit = INT_MAX) {
  Opened opened = try_open(cache, wanted, script);
  if (!opened.reader) return Reading{{}, Next::kFailed, opened.failure};
  return read(*opened.reader, limit);
}

// Downloads that come and go on threads of their own under a tight bound, each from
// a chunk of its own, some to the end and some leaving midway: each reads its
// chunks in order (going on elsewhere when its next batch was dropped), and once all have
// left the cache keeps no more than the bound and every feed with nothing kept
// has ended with its source.
TEST(ChunkCacheTest, UnderATightBoundDownloadsComingAndGoingReadInOrderAndLeaveNoMoreThanTheBound) {
  constexpr int kBatches = 12;
  constexpr int kChunks = 2 * kBatches;
  constexpr int kThreads = 3;
  constexpr int kRounds = 10;
  for (std::uint64_t bound_batches : {0, 3}) {
    SCOPED_TRACE("room for " + std::to_string(bound_batches) + " batches");
    const std::uint64_t bound = bound_batches * batch_bytes(2);
    ChunkCache cache(bound, fetches());
    std::vector<Step> steps(kBatches, batch(2));
    steps.push_back(end());
    Script script(std::move(steps), 100us);
    std::vector<std::future<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::async(std::launch::async, [&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const int first = (round * 5 + t * 3) % kChunks;
          const int limit = round % 3 == 0 ? 1 + (round + t) % 5 : INT_MAX;
          Reading reading = download(cache, {kVersion, first, 0}, script, limit);
          EXPECT_FALSE(reading.failure);
          if (limit == INT_MAX) {
            EXPECT_EQ(reading.numbers, numbers(first, kChunks));
            EXPECT_EQ(reading.last, Next::kEnd);
          } else {
            EXPECT_EQ(reading.numbers, numbers(first, std::min(first + limit, kChunks)));
          }
        }
      }));
    }
    for (auto& thread : threads) thread.get();
    const ChunkCache::Figures figures = cache.figures();
    EXPECT_LE(figures.bytes, bound);
    EXPECT_EQ(static_cast<std::uint64_t>(script.made() - script.destroyed()), figures.queries);
    if (bound_batches == 0) {
      EXPECT_EQ(figures.queries, 0u);
    }
  }
}

}  // namespace
}  // namespace vandrel::store

namespace vandrel::store {
namespace {

// A reply whose batch holds chunk documents with the indexes `ns`: 32-bit where
// they fit, 64-bit beyond.
std::shared_ptr<const ChunksBatch> make_batch_of(const std::vector<std::int64_t>& ns) {
  auto made = std::make_shared<ChunksBatch>();
  made->reply = std::make_unique<Bson>();
  bson_t cursor, array;
  BSON_APPEND_DOCUMENT_BEGIN(made->reply->get(), "cursor", &cursor);
  BSON_APPEND_ARRAY_BEGIN(&cursor, "nextBatch", &array);
  for (std::size_t i = 0; i < ns.size(); ++i) {
    char buffer[16];
    const char* key = nullptr;
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &key, buffer, sizeof buffer);
    bson_t document;
    bson_append_document_begin(&array, key, -1, &document);
    if (ns[i] >= INT32_MIN && ns[i] <= INT32_MAX) {
      BSON_APPEND_INT32(&document, "n", static_cast<std::int32_t>(ns[i]));
    } else {
      BSON_APPEND_INT64(&document, "n", ns[i]);
    }
    bson_append_document_end(&array, &document);
  }
  bson_append_array_end(&cursor, &array);
  bson_append_document_end(made->reply->get(), &cursor);
  bson_iter_t reply, next_batch;
  if (!bson_iter_init(&reply, made->reply->get()) ||
      !bson_iter_find_descendant(&reply, "cursor.nextBatch", &next_batch) ||
      !bson_iter_recurse(&next_batch, &made->documents)) {
    ADD_FAILURE() << "the reply has no cursor.nextBatch";
  }
  made->count = static_cast<std::int64_t>(ns.size());
  return made;
}

// A source that gives one batch, then the end.
class OneBatchSource : public BatchSource {
 public:
  explicit OneBatchSource(std::shared_ptr<const ChunksBatch> batch) : batch_(std::move(batch)) {}
  Next fetch(const Scope&, std::shared_ptr<const ChunksBatch>& batch, std::optional<Error>&) override {
    if (!batch_) return Next::kEnd;
    batch = std::move(batch_);
    return Next::kGiven;
  }

 private:
  std::shared_ptr<const ChunksBatch> batch_;
};

// A reader passes over the chunks of its first batch whose index (read by the rule
// of chunk_index.h) lies before its first chunk, as a server's "n" >= first filter
// lets a 64-bit index through whose low 32 bits count before it.
TEST(ChunkCacheTest, AReaderPassesOverTheChunksOfItsFirstBatchThatCountBeforeItsFirst) {
  constexpr std::int64_t kWide = std::int64_t{1} << 32;
  struct Case {
    const char* name;
    std::vector<std::int64_t> ns;
    std::vector<int> read;  // -1 for a 64-bit one
  } cases[] = {
      {"a 64-bit index whose low 32 bits count before the first chunk", {kWide + 1, 2, 3}, {2, 3}},
      {"a 64-bit index whose low 32 bits count as the first chunk", {kWide + 2, 3}, {-1, 3}},
      {"32-bit indexes from the first chunk", {2, 3}, {2, 3}},
      {"only a chunk that counts before the first chunk", {kWide + 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkCache cache(kRoomy, fetches());
    auto make_source = [&c](std::int64_t) { return std::make_unique<OneBatchSource>(make_batch_of(c.ns)); };
    auto never_kept = [](const ChunksBatch&, std::int64_t) { return false; };
    auto opened = cache.open(Wanted{kVersion, 2, 0}, make_source, never_kept, Scope::root());
    ASSERT_TRUE(opened) << opened.error().message;
    // Ready while the batch holds a chunk to give; with none, next() must fetch.
    EXPECT_EQ((*opened)->next_ready(), !c.read.empty());
    const Reading reading = read(**opened);
    EXPECT_EQ(reading.numbers, c.read);
    EXPECT_EQ(reading.last, Next::kEnd);
  }
}

// A reader is ready (its next() answers at once) while its next document lies in
// the batch it holds or in a kept batch that it comes for next; not while that
// batch is yet to be fetched, nor while another reader's fetch of it is in flight.
TEST(ChunkCacheTest, AReaderIsReadyOnlyWhenItsNextDocumentIsFetchedAlready) {
  ChunkCache cache(kRoomy, fetches());
  Script script({batch(2), batch(2), end()});
  script.hold(1);
  auto a = open(cache, {kVersion, 0, 0}, script);
  auto b = open(cache, {kVersion, 1, 0}, script);  // in the middle of a's kept first batch
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->next_ready());
  EXPECT_TRUE(b->next_ready());

  Reading a_read = read(*a, 1);
  EXPECT_TRUE(a->next_ready());  // the rest of its batch
  ASSERT_TRUE(read_one_more(*a, a_read));
  EXPECT_EQ(a_read.numbers, numbers(0, 2));
  EXPECT_FALSE(a->next_ready());  // its next batch is yet to be fetched

  auto a_rest = std::async(std::launch::async, [&a] { return read(*a); });
  ASSERT_TRUE(script.started(1));
  Reading b_read = read(*b, 1);
  EXPECT_EQ(b_read.numbers, numbers(1, 2));
  EXPECT_FALSE(b->next_ready());  // its next batch is in a's fetch

  script.let_go(1);
  const Reading a_rest_read = a_rest.get();
  EXPECT_EQ(a_rest_read.numbers, numbers(2, 4));
  EXPECT_EQ(a_rest_read.last, Next::kEnd);
  EXPECT_TRUE(a->next_ready());  // it has given its last
  EXPECT_TRUE(b->next_ready());  // its next batch is kept now
  ASSERT_TRUE(read_one_more(*b, b_read));
  EXPECT_TRUE(b->next_ready());
  ASSERT_TRUE(read_one_more(*b, b_read));
  EXPECT_EQ(b_read.numbers, numbers(1, 4));
  EXPECT_FALSE(read_one_more(*b, b_read));
  EXPECT_EQ(b_read.last, Next::kEnd);
  EXPECT_TRUE(b->next_ready());
  EXPECT_EQ(script.fetches(), 3);
}

}  // namespace
}  // namespace vandrel::store
