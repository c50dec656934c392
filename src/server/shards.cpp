/*
 * Spreads work over a fixed set of io_contexts, each run by one thread. The constructor creates
 * them with work guards, Run or Start puts threads on them, and Stop ends their loops and joins.
 * The thread-local index set as a loop begins is what Current reads back.
 */
#include "server/shards.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <pthread.h>

namespace zg::server {

namespace {
thread_local unsigned currentShard = 0;
}

Shards::Shards(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: Asio may then leave out the locking of its scheduler.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

Shards::~Shards() {
  Stop();
}

std::vector<boost::asio::any_io_executor> Shards::Executors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& c : contexts_) out.emplace_back(c->get_executor());
  return out;
}

boost::asio::io_context& Shards::Next() {
  auto& ctx = *contexts_[next_];
  // With 3 contexts, successive calls yield 0, 1, 2, then 0 again.
  next_ = (next_ + 1) % contexts_.size();
  return ctx;
}

unsigned Shards::Current() {
  return currentShard;
}

void Shards::runShard(unsigned index) {
  currentShard = index;
  // Named so that per-thread figures (top -H, /proc/<pid>/task) show how work spreads.
  std::string name = "zg-shard-" + std::to_string(index);
  // Linux takes at most 15 characters here: the prefix's 9 leave room for 6 digits.
  pthread_setname_np(pthread_self(), name.c_str());
  contexts_[index]->run();
}

void Shards::Run() {
  for (unsigned i = 1; i < Count(); ++i) threads_.emplace_back([this, i] { runShard(i); });
  runShard(0);
  // Once shard 0's loop ends, the other shards are stopped too and their threads joined before
  // returning.
  Stop();
}

void Shards::Start() {
  for (unsigned i = 0; i < Count(); ++i) threads_.emplace_back([this, i] { runShard(i); });
}

void Shards::Stop() {
  for (auto& w : work_) w.reset();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

unsigned ShardCount(long long configured) {
  if (configured > 0) return static_cast<unsigned>(std::min(configured, 1024LL));
  if (const char* env = std::getenv("ZG_THREADS"); env != nullptr && std::atoi(env) > 0) {
    return static_cast<unsigned>(std::atoi(env));
  }
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zg::server
