// Scope chains: each query walks from a scope to the root. Chains here are a
// handful of links deep (root, base, connection, request), so walking is cheaper
// than keeping children lists for propagating cancellation downwards.
#include "common/scope.h"

namespace vandrel {

Scope::Ptr Scope::root() { return std::make_shared<Scope>(Private{}, nullptr); }

Scope::Ptr Scope::with_cancel(Ptr parent) { return std::make_shared<Scope>(Private{}, std::move(parent)); }

Scope::Ptr Scope::with_deadline(Ptr parent, Clock::time_point deadline) {
  auto scope = with_cancel(std::move(parent));
  scope->deadline_ = deadline;
  return scope;
}

Scope::Ptr Scope::with_value(Ptr parent, std::string key, std::any value) {
  auto scope = with_cancel(std::move(parent));
  scope->key_ = std::move(key);
  scope->value_ = std::move(value);
  return scope;
}

void Scope::cancel() { cancelled_.store(true, std::memory_order_release); }

std::optional<std::string_view> Scope::ended() const {
  for (const Scope* s = this; s; s = s->parent_.get()) {
    if (s->cancelled_.load(std::memory_order_acquire)) return kCanceled;
  }
  if (auto d = deadline(); d && Clock::now() >= *d) return kDeadlineExceeded;
  return std::nullopt;
}

std::optional<Scope::Clock::time_point> Scope::deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Scope* s = this; s; s = s->parent_.get()) {
    if (s->deadline_ && (!earliest || *s->deadline_ < *earliest)) earliest = s->deadline_;
  }
  return earliest;
}

const std::any* Scope::value(std::string_view key) const {
  for (const Scope* s = this; s; s = s->parent_.get()) {
    if (s->value_.has_value() && s->key_ == key) return &s->value_;
  }
  return nullptr;
}

}  // namespace vandrel
