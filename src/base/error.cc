/*
 * Creates and inspects Error records: a new message, message and cause access, an identity search
 * down the cause chain, and wrapping an inner error under fresh text.
 */
#include "base/error.h"

namespace ostrel::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) { return Error(std::make_shared<ErrorData>(std::move(text))); }

const std::string& Error::message() const { return data_ ? data_->text_ : kEmpty; }

Error Error::cause() const { return data_ ? Error(data_->cause_) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error; otherwise each record in the chain is compared by
  // address.
  if (!target.data_) return !data_;
  for (auto p = data_.get(); p != nullptr; p = p->cause_.get())
    if (p == target.data_.get()) return true;
  return false;
}

Error wrapText(const Error& inner, std::string text) {
  auto d = std::make_shared<ErrorData>(std::move(text));
  d->cause_ = inner.data_;
  return Error(std::move(d));
}

}  // namespace ostrel::base
