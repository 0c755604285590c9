// The access log: a line for every exchange (access_log_line.h), written by a
// LogWriter so that no request waits for the disk.
#pragma once

#include <memory>

#include "http/server_observer.h"
#include "observe/access_log_line.h"
#include "observe/link_signature_mask.h"
#include "observe/log_writer.h"

namespace vandrel::observe {

class AccessLog : public http::ServerObserver {
 public:
  // `mask_link_signatures`: links are signed, so their signatures are not logged.
  explicit AccessLog(std::unique_ptr<LogWriter> writer, bool mask_link_signatures = false)
      : writer_(std::move(writer)), mask_link_signatures_(mask_link_signatures) {}

  void exchange_ended(const http::ExchangeRecord& exchange) override {
    if (!mask_link_signatures_) {
      writer_->append(access_log_line(exchange));
      return;
    }
    const std::string request_line = mask_link_signature(exchange.request_line);
    http::ExchangeRecord masked = exchange;
    masked.request_line = request_line;
    writer_->append(access_log_line(masked));
  }

  LogWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<LogWriter> writer_;
  bool mask_link_signatures_;
};

}  // namespace vandrel::observe
