// Worker shards: one io_context per worker thread, each run by that thread alone. A client
// connection is placed on one shard when it is accepted, and everything of its requests (handler,
// upstream exchange, stream relay) runs there: no hop to another thread on a request's path, and
// state that belongs to a shard needs neither strand nor lock.
//
// Thread safety: Next is called by the one accepting task; Current from any thread; the rest from
// the thread that owns the Shards object.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zg::server {

class Shards {
 public:
  // `count` shards, at least one. Nothing runs until Run or Start.
  explicit Shards(unsigned count);
  ~Shards();
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  unsigned Count() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& At(unsigned i) { return *contexts_[i]; }
  std::vector<boost::asio::any_io_executor> Executors();

  // The shard for the next accepted connection: round-robin, so long-lived streams spread evenly.
  boost::asio::io_context& Next();

  // The index of the shard whose thread calls this; 0 on any other thread.
  static unsigned Current();

  // Runs shards 1.. on threads of their own and shard 0 on the caller; returns once all stopped.
  void Run();
  // Runs every shard on a thread of its own and returns at once (tests).
  void Start();
  // Stops every shard and joins the threads Start or Run made.
  void Stop();

 private:
  void runShard(unsigned index);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  // Keep a shard's run() going while it has nothing to do, until Stop.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// The worker count: `configured` when above 0, else ZG_THREADS when set, else one per core.
unsigned ShardCount(long long configured);

}  // namespace zg::server
