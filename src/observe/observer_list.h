// Several server observers told of the same events, in the order given.
#pragma once

#include <memory>
#include <vector>

#include "http/server_observer.h"

namespace vandrel::observe {

class ObserverList : public http::ServerObserver {
 public:
  explicit ObserverList(std::vector<std::shared_ptr<http::ServerObserver>> observers)
      : observers_(std::move(observers)) {}

  void connection_opened() override {
    for (const auto& observer : observers_) observer->connection_opened();
  }
  void connection_closed() override {
    for (const auto& observer : observers_) observer->connection_closed();
  }
  void exchange_ended(const http::ExchangeRecord& exchange) override {
    for (const auto& observer : observers_) observer->exchange_ended(exchange);
  }

 private:
  std::vector<std::shared_ptr<http::ServerObserver>> observers_;
};

}  // namespace vandrel::observe
