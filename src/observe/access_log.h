// The access log: a line for every exchange (access_log_line.h), written by a
// LogWriter so that no request waits for the disk.
#pragma once

#include <memory>

#include "http/server_observer.h"
#include "observe/access_log_line.h"
#include "observe/log_writer.h"

namespace vandrel::observe {

class AccessLog : public http::ServerObserver {
 public:
  explicit AccessLog(std::unique_ptr<LogWriter> writer) : writer_(std::move(writer)) {}

  void exchange_ended(const http::ExchangeRecord& exchange) override {
    writer_->append(access_log_line(exchange));
  }

  LogWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<LogWriter> writer_;
};

}  // namespace vandrel::observe
