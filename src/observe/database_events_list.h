// Several observers of the database told of the same events, in the order given.
#pragma once

#include <memory>
#include <vector>

#include "store/session/database_events.h"

namespace vandrel::observe {

class DatabaseEventsList : public store::DatabaseEvents {
 public:
  explicit DatabaseEventsList(std::vector<std::shared_ptr<store::DatabaseEvents>> observers)
      : observers_(std::move(observers)) {}

  void command_ended(std::string_view name, std::chrono::microseconds took, bool succeeded) override {
    for (const auto& observer : observers_) observer->command_ended(name, took, succeeded);
  }
  void command_unsent(std::string_view name) override {
    for (const auto& observer : observers_) observer->command_unsent(name);
  }
  void client_waited(std::chrono::nanoseconds waited) override {
    for (const auto& observer : observers_) observer->client_waited(waited);
  }
  void database_lost(std::string_view reason, std::chrono::steady_clock::time_point last_answer) override {
    for (const auto& observer : observers_) observer->database_lost(reason, last_answer);
  }
  void database_back() override {
    for (const auto& observer : observers_) observer->database_back();
  }
  void failed_at_once(std::string_view name) override {
    for (const auto& observer : observers_) observer->failed_at_once(name);
  }

 private:
  std::vector<std::shared_ptr<store::DatabaseEvents>> observers_;
};

}  // namespace vandrel::observe
