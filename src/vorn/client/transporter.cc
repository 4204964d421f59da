/*
 * Turns a message dispatcher into a MessageTransporter. Send goes straight to the dispatcher. Do
 * registers a one-shot reply slot in slots_ keyed by (reply kind, lane key), and incoming replies
 * are delivered by Dispatch or DispatchWithType, which look the slot up under mu_ and push without
 * blocking.
 */
#include "vorn/client/transporter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"

namespace vorn::client {

namespace asio = boost::asio;

namespace {

using Slot = asio::experimental::channel<void(boost::system::error_code, msg::Message)>;

class transporterImpl final : public MessageTransporter {
public:
  explicit transporterImpl(msg::DispatcherPtr d) : d_(std::move(d)) {}

  asio::awaitable<Error> Send(msg::Message m) override {
    co_return co_await d_->Send(std::move(m));
  }

  asio::awaitable<Result<msg::Message>> Do(ostrel::base::Context ctx, msg::Message req,
                                           std::string laneKey, std::string replyKind) override {
    using namespace asio::experimental::awaitable_operators;
    auto key = std::make_pair(replyKind, laneKey);
    // Capacity 1, so try_send from the dispatching side succeeds for the first reply without
    // waiting for the receiver.
    auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mu_);
      // Registered before the request is sent, so a reply that arrives at once still finds its
      // slot.
      slots_[key] = slot;
    }
    // Erases the slot on every exit, including a failed send and the end of ctx.
    struct Remove {
      transporterImpl* self;
      std::pair<std::string, std::string> key;
      ~Remove() {
        std::lock_guard lock(self->mu_);
        self->slots_.erase(key);
      }
    } remove{this, key};
    if (Error err = co_await Send(std::move(req))) co_return err;
    auto r = co_await (slot->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       ostrel::base::waitDone(ctx));
    // The cancel branch won: the result is ctx's error, or a generic cancel when ctx has none.
    if (r.index() == 1) co_return ctx.err() ? ctx.err() : ostrel::base::ErrCanceled();
    auto [ec, m] = std::get<0>(std::move(r));
    if (ec) co_return Error::New(ec.message());
    co_return std::move(m);
  }

  bool DispatchWithType(msg::Message m, std::string kind, std::string laneKey) override {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find({kind, laneKey});
      if (it == slots_.end()) return false;
      slot = it->second;
    }
    // Sends outside the lock; the result is false when the slot already holds an unread reply.
    return slot->try_send(boost::system::error_code(), std::move(m));
  }

  bool Dispatch(msg::Message m, std::string laneKey) override {
    std::string kind(msg::kindName(m));
    return DispatchWithType(std::move(m), std::move(kind), std::move(laneKey));
  }

private:
  msg::DispatcherPtr d_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Slot>> slots_;
};

} // namespace

MessageTransporterPtr NewMessageTransporter(msg::DispatcherPtr sender) {
  return std::make_shared<transporterImpl>(std::move(sender));
}

} // namespace vorn::client
