#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/core/values/time_zone.h"

namespace zelmo::testing {

// The business time zone set for one scope and given back after it; the test fails when
// the tz database lacks the zone.
class BusinessZone {
  public:
    explicit BusinessZone(const std::string& name) : saved_(core::business_time_zone()) {
        auto zone = core::TimeZone::load(name);
        EXPECT_TRUE(zone) << "no time zone " << name;
        core::set_business_time_zone(zone ? *zone : core::TimeZone::utc());
    }
    ~BusinessZone() { core::set_business_time_zone(saved_); }
    BusinessZone(const BusinessZone&) = delete;
    BusinessZone& operator=(const BusinessZone&) = delete;

  private:
    core::TimeZone saved_;
};

}  // namespace zelmo::testing
