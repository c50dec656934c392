#include "pool/store.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zg::pool {
namespace asio = boost::asio;

namespace {

using Loaded = Result<std::vector<StoredAccount>>;

asio::awaitable<void> loadInto(AccountStore& store, std::optional<Loaded>* out) {
  Loaded loaded = co_await store.LoadAll();
  out->emplace(std::move(loaded));
}

}  // namespace

Result<std::vector<StoredAccount>> LoadAllBlocking(AccountStore& store) {
  asio::io_context io;
  std::optional<Loaded> out;
  asio::co_spawn(io, loadInto(store, &out), asio::detached);
  io.run();
  if (!out)
    return Error(std::string(kStoreErrorPrefix) + "load accounts: no answer",
                 ErrorKind::kStoreFailed);
  return std::move(*out);
}

}  // namespace zg::pool
