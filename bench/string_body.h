#pragma once

// A request body held in memory, as the transport would hand it over; empty for a GET.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/core/web/application.h"

namespace zelmo::bench {

class StringBody final : public core::BodySource {
  public:
    explicit StringBody(std::string body = {}) : body_(std::move(body)) {}
    bool has_body() const override { return !body_.empty(); }
    std::optional<std::uint64_t> content_length() const override { return body_.size(); }
    bool is_multipart() const override { return false; }
    bool read(const DataSink& on_data) override { return body_.empty() || on_data(body_); }
    bool read_multipart(const std::function<bool(const Part&)>&, const DataSink&) override {
        return false;
    }

  private:
    std::string body_;
};

}  // namespace zelmo::bench
