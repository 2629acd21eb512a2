// Await runs one awaitable to its end on an io_context of its own, for tests
// that call a coroutine the server would await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillfen::testenv {

template <class T>
T Await(boost::asio::awaitable<T> work) {
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  ioc.run();
  return done.get();
}

}  // namespace quillfen::testenv
