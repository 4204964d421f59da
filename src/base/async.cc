#include "base/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::base {

namespace asio = boost::asio;

namespace {

// Waits on a timer that the context's stop callback cancels from whatever thread cancels it.
asio::awaitable<bool> waitTimer(Context ctx, asio::steady_timer::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, until);
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto id = ctx.onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  if (id == 0) co_return false;  // already done
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ctx.removeCallback(id);
  co_return !ec && !ctx.done();
}

}  // namespace

asio::awaitable<void> waitDone(Context ctx) {
  while (!ctx.done()) {
    bool timed_out = co_await waitTimer(ctx, asio::steady_timer::time_point::max());
    if (!timed_out && !ctx.done()) co_return;  // the coroutine itself was cancelled
  }
}

asio::awaitable<bool> sleepFor(Context ctx, std::chrono::steady_clock::duration d) {
  co_return co_await waitTimer(ctx, std::chrono::steady_clock::now() + d);
}

}  // namespace ostrel::base
