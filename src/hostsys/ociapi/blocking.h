// runBlocking runs an awaitable operation to its end on an event loop of its
// own, on the calling thread: for the one part of the driver that blocks by
// design (a pull's progress stream, which runs on a worker) when it needs an
// operation written to be awaited. Nothing else may use it on an I/O thread:
// it holds the thread until the operation is done.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace quillfen::hostsys::ociapi {

template <class T>
T runBlocking(boost::asio::awaitable<T> op) {
  boost::asio::io_context loop(1);
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(op), [&](std::exception_ptr e, T v) {
    thrown = e;
    if (!e) out.emplace(std::move(v));
  });
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

}  // namespace quillfen::hostsys::ociapi
