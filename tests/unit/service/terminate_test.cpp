#include <gtest/gtest.h>

#include <stdexcept>

namespace {

void thrower(bool standard) {
  if (standard) throw std::runtime_error("store damaged");
  throw 42;
}

void throw_through_noexcept(bool standard) noexcept { thrower(standard); }

// The service's terminate handler (src/service/terminate.cpp, linked here too) names the
// message of a std::exception and aborts.
TEST(ServiceTerminate, SaysWhatAndAborts) {
  EXPECT_EXIT(throw_through_noexcept(true), testing::KilledBySignal(SIGABRT),
              "^terminate called: store damaged\n");
  EXPECT_EXIT(throw_through_noexcept(false), testing::KilledBySignal(SIGABRT),
              "^terminate called: unknown exception\n");
  EXPECT_EXIT(std::terminate(), testing::KilledBySignal(SIGABRT), "^terminate called\n");
}

}  // namespace
