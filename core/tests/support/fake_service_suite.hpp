#pragma once

#include <gtest/gtest.h>

#include "support/fake_service.hpp"

namespace kinovel::testing {

// A suite whose tests share one fake service, started once for the suite and
// emptied of its routes and log before each test. `Base` is ::testing::Test
// or a ::testing::TestWithParam<T>; a suite that sets up more calls
// FakeServiceSuite::SetUp() first.
template <class Base = ::testing::Test>
class FakeServiceSuite : public Base {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  static inline FakeService* fake_ = nullptr;
};

}  // namespace kinovel::testing
